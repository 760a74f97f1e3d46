// The PipeWire side of the native backend: a thread loop, a context and one connection (core)
// to the server on it.
//
// Every callback of the loop runs on its own thread with the loop lock held, and must not
// block. Other threads take the lock (Lock) before touching the core or anything the callbacks
// touch, and wait with waitUntil, which also ends when the connection fails or a deadline
// passes, so that no wait hangs on a server that has gone or never answers. A capture node's
// audio callbacks run on the context's data thread, without the lock (see capture_node.h).
#pragma once

#include <pipewire/pipewire.h>

#include <chrono>
#include <functional>

class PipeWireLoop {
 public:
  PipeWireLoop();
  ~PipeWireLoop();  // shutdown(), then frees the loop
  PipeWireLoop(const PipeWireLoop&) = delete;
  PipeWireLoop& operator=(const PipeWireLoop&) = delete;

  // Takes the loop lock; on the loop thread, which holds it whenever it runs our code, it does
  // nothing, so that work run there may call what takes the lock.
  class Lock {
   public:
    explicit Lock(PipeWireLoop& loop);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    PipeWireLoop& loop_;
    bool taken_;
  };

  // Lock NOT held. Starts the loop thread and connects to the server the environment names
  // (PIPEWIRE_REMOTE, or pipewire-0 in PIPEWIRE_RUNTIME_DIR / XDG_RUNTIME_DIR), and waits for
  // its first answer. False when no server answered before the deadline.
  bool connect(std::chrono::milliseconds timeout);
  // Lock NOT held. Disconnects and stops the loop thread: no callback runs after it returns.
  void shutdown();

  // Lock held.
  bool good() const { return core_ != nullptr && !lost_; }
  pw_core* core() const { return core_; }
  pw_loop* loop() const { return pw_thread_loop_get_loop(loop_); }
  // Lock held, not on the loop thread. Waits until done() holds, the connection is lost, or the
  // timeout passes. Returns done().
  bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
  // Lock held, not on the loop thread: a round trip to the server, so that every event it sent
  // before has been handled. False when the connection failed or the deadline passed.
  bool roundTrip(std::chrono::milliseconds timeout);
  // From callbacks: wakes every waiter so that it checks its condition again.
  void signal() { pw_thread_loop_signal(loop_, false); }

  // Set before connect. Runs on the loop thread, lock held, once, when the server has gone.
  std::function<void()> onLost;

 // The core's events, on the loop thread.
  void coreDone(uint32_t id, int seq);
  void coreError(uint32_t id, int res);

 private:
  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  spa_hook coreListener_{};
  bool started_ = false;
  bool lost_ = false;
  int lastDone_ = -1;
};
