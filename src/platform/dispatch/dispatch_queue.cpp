#include "platform/dispatch/dispatch_queue.h"

#include <chrono>
#include <utility>

DispatchQueue::DispatchQueue(std::string label) : label_(std::move(label)) {
  worker_ = std::thread([this] { runLoop(false); });
}

DispatchQueue::DispatchQueue(std::string label, NoWorker) : label_(std::move(label)) {}

DispatchQueue::~DispatchQueue() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
  }
  ready_.notify_all();
  if (worker_.joinable()) {
    if (worker_.get_id() == std::this_thread::get_id()) {
      worker_.detach();
    } else {
      worker_.join();
    }
  }
}

DispatchQueue& DispatchQueue::main() {
  // Never destroyed: the process ends with _exit while tasks may still be queued.
  static DispatchQueue* queue = new DispatchQueue("main", NoWorker{});
  return *queue;
}

void DispatchQueue::async(Task task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  ready_.notify_one();
}

bool DispatchQueue::isCurrent() const { return runner_ == std::this_thread::get_id(); }

void DispatchQueue::drain() { runLoop(true); }

void DispatchQueue::runLoop(bool untilEmpty) {
  std::unique_lock<std::mutex> lock(mutex_);
  runner_ = std::this_thread::get_id();
  for (;;) {
    if (untilEmpty && tasks_.empty()) break;
    ready_.wait(lock, [this] { return closing_ || !tasks_.empty(); });
    if (tasks_.empty()) break;  // closing and nothing left
    Task task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // release what the task held before taking the lock again
    lock.lock();
  }
  runner_ = std::thread::id();
}

void dispatchMain() {
  // The main queue is never closed, so this waits for tasks for good.
  DispatchQueue::main().runLoop(false);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

void dispatchUtility(std::function<void()> work) { std::thread(std::move(work)).detach(); }
