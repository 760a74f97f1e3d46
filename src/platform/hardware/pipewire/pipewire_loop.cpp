#include "platform/hardware/pipewire/pipewire_loop.h"

#include <cerrno>
#include <chrono>
#include <ctime>

namespace {

pw_core_events coreEvents() {
  pw_core_events events{};
  events.version = PW_VERSION_CORE_EVENTS;
  events.done = [](void* self, uint32_t id, int seq) { static_cast<PipeWireLoop*>(self)->coreDone(id, seq); };
  events.error = [](void* self, uint32_t id, int, int res, const char*) {
    static_cast<PipeWireLoop*>(self)->coreError(id, res);
  };
  return events;
}
const pw_core_events kCoreEvents = coreEvents();

}  // namespace

PipeWireLoop::PipeWireLoop() {
  pw_init(nullptr, nullptr);
  loop_ = pw_thread_loop_new("audio-tap", nullptr);
}

PipeWireLoop::~PipeWireLoop() {
  shutdown();
  if (loop_ != nullptr) pw_thread_loop_destroy(loop_);
}

PipeWireLoop::Lock::Lock(PipeWireLoop& loop) : loop_(loop), taken_(!pw_thread_loop_in_thread(loop.loop_)) {
  if (taken_) pw_thread_loop_lock(loop_.loop_);
}

PipeWireLoop::Lock::~Lock() {
  if (taken_) pw_thread_loop_unlock(loop_.loop_);
}

bool PipeWireLoop::connect(std::chrono::milliseconds timeout) {
  if (loop_ == nullptr) return false;
  // The real-time client configuration: the data thread, where the capture node processes each
  // graph cycle, asks the system for real-time scheduling (where it is allowed), as the
  // server's own threads do; a cycle the node is woken for too late is lost.
  context_ = pw_context_new(pw_thread_loop_get_loop(loop_),
                            pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
  if (context_ == nullptr) return false;
  if (pw_thread_loop_start(loop_) != 0) return false;
  started_ = true;
  Lock lock(*this);
  core_ = pw_context_connect(context_, nullptr, 0);
  if (core_ == nullptr) return false;
  pw_core_add_listener(core_, &coreListener_, &kCoreEvents, this);
  return roundTrip(timeout);
}

void PipeWireLoop::shutdown() {
  if (loop_ == nullptr) return;
  if (started_) {
    {
      Lock lock(*this);
      if (core_ != nullptr) {
        spa_hook_remove(&coreListener_);
        pw_core_disconnect(core_);
        core_ = nullptr;
      }
    }
    pw_thread_loop_stop(loop_);
    started_ = false;
  }
  if (context_ != nullptr) {
    pw_context_destroy(context_);
    context_ = nullptr;
  }
}

bool PipeWireLoop::waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  timespec deadline{};
  pw_thread_loop_get_time(loop_, &deadline, std::chrono::nanoseconds(timeout).count());
  while (!done() && good()) {
    if (pw_thread_loop_timed_wait_full(loop_, &deadline) == -ETIMEDOUT) break;
  }
  return done();
}

bool PipeWireLoop::roundTrip(std::chrono::milliseconds timeout) {
  if (!good()) return false;
  const int seq = pw_core_sync(core_, PW_ID_CORE, 0);
  return waitUntil([this, seq] { return lastDone_ == seq; }, timeout);
}

void PipeWireLoop::coreDone(uint32_t id, int seq) {
  if (id != PW_ID_CORE) return;
  lastDone_ = seq;
  signal();
}

void PipeWireLoop::coreError(uint32_t id, int res) {
  // An error on the core itself with a broken pipe: the connection is gone. Errors about other
  // objects (a link the server refused) belong to their proxies.
  if (id != PW_ID_CORE || res != -EPIPE || lost_) return;
  lost_ = true;
  signal();
  if (onLost) onLost();
}
