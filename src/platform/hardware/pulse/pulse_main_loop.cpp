/*
 * Runs one PulseAudio context on a loop thread and turns the library's callbacks into blocking
 * calls with a time limit. connect starts the thread and sleeps until the context settles;
 * waitUntil sleeps until a caller's condition holds. Both sleep in pa_threaded_mainloop_wait,
 * which gives up the lock meanwhile, and are woken by signal, called from the state callback or
 * from a timer that marks a Deadline on the waiter's stack. shutdown undoes connect, and the
 * destructor runs it before freeing the loop.
 */
#include "platform/hardware/pulse/pulse_main_loop.h"

#include <pulse/rtclock.h>

namespace {

struct Deadline {
  PulseMainLoop* loop;
  bool passed = false;
};

// Runs with the loop lock held, and the waiter reads the flag under the same lock, so a plain bool
// is enough. The signal is needed because the sleeping waiter would not notice the flag by itself.
void deadlinePassed(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
  auto* deadline = static_cast<Deadline*>(userdata);
  deadline->passed = true;
  deadline->loop->signal();
}

bool isEndState(pa_context_state_t state) { return state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED; }

}  // namespace

PulseMainLoop::PulseMainLoop() : loop_(pa_threaded_mainloop_new()) {}

PulseMainLoop::~PulseMainLoop() {
  if (loop_ == nullptr) return;
  shutdown();
  if (context_ != nullptr) pa_context_unref(context_);
  pa_threaded_mainloop_free(loop_);
}

void PulseMainLoop::shutdown() {
  if (loop_ == nullptr) return;
  if (started_) {
    {
      // This lock must end before the stop below, which waits for the loop thread to finish, and
      // that thread needs the lock to do so. The callbacks are cleared first so that our own
      // disconnect is not reported through onContextLost.
      Lock lock(*this);
      if (context_ != nullptr) {
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_set_subscribe_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
      }
    }
    pa_threaded_mainloop_stop(loop_);
    started_ = false;
  }
}

PulseMainLoop::Lock::Lock(PulseMainLoop& loop)
    : loop_(loop), taken_(pa_threaded_mainloop_in_thread(loop.loop_) == 0) {
  if (taken_) pa_threaded_mainloop_lock(loop_.loop_);
}
PulseMainLoop::Lock::~Lock() {
  if (taken_) pa_threaded_mainloop_unlock(loop_.loop_);
}

pa_context* newClientContext(pa_mainloop_api* api) {
  pa_proplist* properties = pa_proplist_new();
  pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "audio-tap");
  pa_proplist_sets(properties, PA_PROP_APPLICATION_ID, "audio-tap");
  pa_context* context = pa_context_new_with_proplist(api, "audio-tap", properties);
  pa_proplist_free(properties);
  return context;
}

bool PulseMainLoop::connect(const std::optional<std::string>& server, std::chrono::milliseconds timeout) {
  // Once a context has been made, even by an attempt that then failed, a further connect returns
  // false at once.
  if (loop_ == nullptr || context_ != nullptr) return false;
  context_ = newClientContext(pa_threaded_mainloop_get_api(loop_));
  if (context_ == nullptr) return false;
  pa_context_set_state_callback(context_, &PulseMainLoop::contextStateCallback, this);
  pa_context_set_subscribe_callback(context_, &PulseMainLoop::subscriptionCallback, this);
  if (pa_threaded_mainloop_start(loop_) < 0) return false;
  started_ = true;

  Lock lock(*this);
  // No autospawn: a capture must never start an audio server of its own.
  if (pa_context_connect(context_, server ? server->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return false;
  }
  // Connecting is the one wait that does not require a good context: it waits for one.
  auto settled = [this] {
    pa_context_state_t state = pa_context_get_state(context_);
    return state == PA_CONTEXT_READY || isEndState(state);
  };
  struct Deadline deadline{this};
  // The timer takes an absolute time in microseconds: a timeout of 500 ms falls due 500,000 after
  // now. Without a timer the wait is skipped, as nothing would bound it.
  pa_time_event* timer = pa_context_rttime_new(
      context_, pa_rtclock_now() + pa_usec_t(timeout.count()) * PA_USEC_PER_MSEC, &deadlinePassed, &deadline);
  while (timer != nullptr && !settled() && !deadline.passed) pa_threaded_mainloop_wait(loop_);
  // The timer points at deadline on this stack frame, so it must be freed before any return.
  if (timer != nullptr) pa_threaded_mainloop_get_api(loop_)->time_free(timer);
  if (pa_context_get_state(context_) != PA_CONTEXT_READY) {
    // A server that does not answer in time is as good as none; stop trying for good.
    pa_context_disconnect(context_);
    return false;
  }
  // Set only here, so a context that fails while connecting is told by the return value and not by
  // onContextLost.
  wasReady_ = true;
  return true;
}

bool PulseMainLoop::contextGood() const {
  return context_ != nullptr && wasReady_ && pa_context_get_state(context_) == PA_CONTEXT_READY;
}

bool PulseMainLoop::waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  if (done()) return true;
  // A wait on the loop thread would block the very thread that runs the callbacks it waits for.
  if (!contextGood() || pa_threaded_mainloop_in_thread(loop_)) return false;
  struct Deadline deadline{this};
  pa_time_event* timer = pa_context_rttime_new(
      context_, pa_rtclock_now() + pa_usec_t(timeout.count()) * PA_USEC_PER_MSEC, &deadlinePassed, &deadline);
  if (timer == nullptr) return done();
  while (!done() && contextGood() && !deadline.passed) pa_threaded_mainloop_wait(loop_);
  // The lock is held, so the timer's callback cannot be running while it is freed.
  pa_threaded_mainloop_get_api(loop_)->time_free(timer);
  // Asked once more because the condition may have come true together with the deadline or the
  // loss of the context.
  return done();
}

void PulseMainLoop::signal() { pa_threaded_mainloop_signal(loop_, 0); }

void PulseMainLoop::contextStateCallback(pa_context* context, void* userdata) {
  auto* self = static_cast<PulseMainLoop*>(userdata);
  pa_context_state_t state = pa_context_get_state(context);
  if (isEndState(state) && self->wasReady_ && self->onContextLost) self->onContextLost();
  self->signal();
}

void PulseMainLoop::subscriptionCallback(pa_context*, pa_subscription_event_type_t type, uint32_t index,
                                         void* userdata) {
  auto* self = static_cast<PulseMainLoop*>(userdata);
  if (self->onSubscriptionEvent) self->onSubscriptionEvent(type, index);
}
