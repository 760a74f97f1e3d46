// The PulseAudio side of the backend: a threaded main loop and one context on it.
//
// Every callback of the loop runs on its own thread with the loop lock held, and must not
// block. Other threads take the lock (Lock) before touching the context or anything that the
// callbacks touch, and wait with waitUntil, which also ends when the context fails or a
// deadline passes, so no wait can hang on a server that has gone or never answers.
#pragma once

#include <pulse/pulseaudio.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

// A new, unconnected client context on api, named as this program, as every connection of
// ours is; nullptr when the library cannot make one.
pa_context* newClientContext(pa_mainloop_api* api);

class PulseMainLoop {
 public:
  PulseMainLoop();
  ~PulseMainLoop();  // shutdown(), then frees the loop
  PulseMainLoop(const PulseMainLoop&) = delete;
  PulseMainLoop& operator=(const PulseMainLoop&) = delete;

  // Takes the loop lock; on the loop thread, which holds it whenever it runs our code, it
  // does nothing, so that work run there (a delivery that tears the capture down) may call what
  // takes the lock.
  class Lock {
   public:
    explicit Lock(PulseMainLoop& loop);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    PulseMainLoop& loop_;
    bool taken_;
  };

  // Lock held, not on the loop thread: lets the lock go for its own life.
  class Unlock {
   public:
    explicit Unlock(PulseMainLoop& loop) : loop_(loop) { pa_threaded_mainloop_unlock(loop_.loop_); }
    ~Unlock() { pa_threaded_mainloop_lock(loop_.loop_); }
    Unlock(const Unlock&) = delete;
    Unlock& operator=(const Unlock&) = delete;

   private:
    PulseMainLoop& loop_;
  };
  // Whether the caller runs on the loop thread.
  bool inLoopThread() const { return pa_threaded_mainloop_in_thread(loop_) != 0; }

  // Starts the loop thread and connects to the server (nullopt: the one the environment and
  // the client configuration name), never spawning one. Lock NOT held. False when no server
  // answered before the deadline; the context is then gone for good.
  bool connect(const std::optional<std::string>& server, std::chrono::milliseconds timeout);

  // Lock NOT held. Disconnects the context and stops the loop thread: no callback runs after
  // it returns, and requests still in flight are cancelled. Idempotent.
  void shutdown();

  // Lock held. The context is connected and has not failed.
  bool contextGood() const;
  pa_context* context() const { return context_; }
  pa_mainloop_api* api() const { return pa_threaded_mainloop_get_api(loop_); }

  // Lock held, not on the loop thread. Waits until done() holds, the context stops being
  // good, or the timeout passes. Returns done().
  bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
  // From callbacks: wakes every waiter so that it checks its condition again.
  void signal();

  // Set before connect. Run on the loop thread, lock held; must not block.
  std::function<void(pa_subscription_event_type_t type, uint32_t index)> onSubscriptionEvent;
  std::function<void()> onContextLost;

 private:
  static void contextStateCallback(pa_context* context, void* self);
  static void subscriptionCallback(pa_context* context, pa_subscription_event_type_t type, uint32_t index,
                                   void* self);

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool started_ = false;
  bool wasReady_ = false;
};
