/*
 * Asks a server for its default sink on a detached thread that drives a private main loop until an
 * answer, a failure or the deadline. The thread and the query object share ownership of Shared, so
 * the thread may outlive the object. Its mutex settles the race between answering and cancelling.
 */
#include "platform/hardware/pulse/fresh_default_query.h"

#include <pulse/pulseaudio.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/hardware/pulse/pulse_main_loop.h"

struct FreshDefaultQuery::Shared {
  std::mutex mutex;
  Answer answer;  // cleared by cancel()
  std::atomic<bool> done{false};
};

namespace {

struct Asking {
  pa_mainloop* loop = nullptr;
  std::string name;
  bool finished = false;
};

void serverInfoCallback(pa_context*, const pa_server_info* info, void* userdata) {
  auto* asking = static_cast<Asking*>(userdata);
  if (info != nullptr && info->default_sink_name != nullptr) asking->name = info->default_sink_name;
  asking->finished = true;
}

void stateCallback(pa_context* context, void* userdata) {
  auto* asking = static_cast<Asking*>(userdata);
  switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY:
      if (pa_operation* operation = pa_context_get_server_info(context, &serverInfoCallback, userdata)) {
        pa_operation_unref(operation);
      } else {
        // No callback will follow a request that could not be made, so the wait ends here instead
        // of at the deadline.
        asking->finished = true;
      }
      break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
      asking->finished = true;
      break;
    default:
      break;
  }
}

// The default sink's name, or empty when the server does not say within the timeout.
std::string askDefaultSink(const std::optional<std::string>& server, std::chrono::milliseconds timeout) {
  // Can live on the stack without a lock: this thread alone drives the loop, so the callbacks run
  // on it too.
  Asking asking;
  asking.loop = pa_mainloop_new();
  if (asking.loop == nullptr) return {};
  pa_context* context = newClientContext(pa_mainloop_get_api(asking.loop));
  if (context != nullptr) {
    pa_context_set_state_callback(context, &stateCallback, &asking);
    if (pa_context_connect(context, server ? server->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
      const auto deadline = std::chrono::steady_clock::now() + timeout;
      while (!asking.finished) {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        // The time left is worked out anew each round, so other events cannot stretch the wait:
        // 1.2 s into a 3 s timeout, the poll gets 1800000 microseconds.
        if (pa_mainloop_prepare(asking.loop, int(left.count())) < 0 || pa_mainloop_poll(asking.loop) < 0 ||
            pa_mainloop_dispatch(asking.loop) < 0) {
          break;
        }
      }
    }
    // Disconnecting changes the context's state, which would otherwise call stateCallback() once
    // more. The context must go before the loop it runs on.
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_disconnect(context);
    pa_context_unref(context);
  }
  pa_mainloop_free(asking.loop);
  return asking.name;
}

}  // namespace

FreshDefaultQuery::FreshDefaultQuery(std::optional<std::string> server, std::chrono::milliseconds timeout,
                                     Answer answer)
    : shared_(std::make_shared<Shared>()) {
  shared_->answer = std::move(answer);
  std::thread([shared = shared_, server = std::move(server), timeout] {
    const std::string name = askDefaultSink(server, timeout);
    {
      std::lock_guard<std::mutex> lock(shared->mutex);
      // Runs with the mutex held, which is what makes cancel() wait for it; an answer that
      // cancelled or destroyed its own query would deadlock.
      if (shared->answer && !name.empty()) shared->answer(name);
      shared->answer = nullptr;
    }
    // Set whether or not there was an answer, and after the mutex is free, so an owner that sees
    // it can destroy the query without waiting.
    shared->done = true;
  }).detach();
}

FreshDefaultQuery::~FreshDefaultQuery() { cancel(); }

void FreshDefaultQuery::cancel() {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->answer = nullptr;
}

bool FreshDefaultQuery::done() const { return shared_->done; }
