// Serial task queues. One type serves the main queue (drained by dispatchMain on the main
// thread) and the capture queue (its own worker thread); tasks run one at a time, in order.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

// Hands the main thread to the main queue for good (declared here first, so the friend
// declaration below names this noreturn function).
[[noreturn]] void dispatchMain();

class DispatchQueue {
 public:
  using Task = std::function<void()>;

  // A serial queue with its own worker thread, active from creation.
  explicit DispatchQueue(std::string label);
  ~DispatchQueue();  // runs what is queued, then joins the worker
  DispatchQueue(const DispatchQueue&) = delete;
  DispatchQueue& operator=(const DispatchQueue&) = delete;

  // The process's main queue. Its tasks run only once dispatchMain() serves it.
  static DispatchQueue& main();

  void async(Task task);
  // Runs task on the calling thread, now, as a task of this queue, when the queue is idle:
  // no task running and none waiting. False (task not run) otherwise. Saves waking the
  // worker for work the caller can do at once; tasks posted meanwhile wait for it.
  bool tryRunHere(const std::function<void()>& task);
  const std::string& label() const { return label_; }
  // True when called from a task of this queue.
  bool isCurrent() const;

  // Runs tasks of this queue on the calling thread until it is empty (tests use it on
  // queues made with the tag below, which have no worker).
  void drain();

  struct NoWorker {};
  DispatchQueue(std::string label, NoWorker);

 private:
  friend void dispatchMain();
  void runLoop(bool untilEmpty);

  std::string label_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Task> tasks_;
  bool closing_ = false;
  bool busy_ = false;  // a task runs, on the worker or on a caller of tryRunHere
  std::thread worker_;
};

// Hands the main thread to the main queue for good.
[[noreturn]] void dispatchMain();

// Runs work on a detached thread of its own, for blocking reads.
void dispatchUtility(std::function<void()> work);
