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

namespace {

// The queue whose task the calling thread runs, if any.
thread_local const DispatchQueue* runningQueue = nullptr;

struct RunningAs {
  explicit RunningAs(const DispatchQueue* queue) : previous(runningQueue) { runningQueue = queue; }
  ~RunningAs() { runningQueue = previous; }
  const DispatchQueue* previous;
};

}  // namespace

bool DispatchQueue::isCurrent() const { return runningQueue == this; }

bool DispatchQueue::tryRunHere(const std::function<void()>& task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (busy_ || closing_ || !tasks_.empty()) return false;
    busy_ = true;
  }
  {
    RunningAs running(this);
    task();
  }
  bool waiting = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    busy_ = false;
    waiting = !tasks_.empty() || closing_;
  }
  if (waiting) ready_.notify_all();
  return true;
}

void DispatchQueue::drain() { runLoop(true); }

void DispatchQueue::runLoop(bool untilEmpty) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (untilEmpty && tasks_.empty()) break;
    ready_.wait(lock, [this] { return !busy_ && (closing_ || !tasks_.empty()); });
    if (tasks_.empty()) break;  // closing and nothing left
    Task task = std::move(tasks_.front());
    tasks_.pop_front();
    busy_ = true;
    lock.unlock();
    {
      RunningAs running(this);
      task();
      task = nullptr;  // release what the task held before taking the lock again
    }
    lock.lock();
    busy_ = false;
  }
}

void dispatchMain() {
  // The main queue is never closed, so this waits for tasks for good.
  DispatchQueue::main().runLoop(false);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

void dispatchUtility(std::function<void()> work) { std::thread(std::move(work)).detach(); }
