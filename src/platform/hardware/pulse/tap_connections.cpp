#include "platform/hardware/pulse/tap_connections.h"

#include <algorithm>

#include "platform/hardware/pulse/pulse_main_loop.h"

namespace {

bool isReady(pa_context* context) { return pa_context_get_state(context) == PA_CONTEXT_READY; }

bool isSettled(pa_context* context) {
  const pa_context_state_t state = pa_context_get_state(context);
  return state == PA_CONTEXT_READY || state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED;
}

}  // namespace

TapConnections::TapConnections(PulseMainLoop& loop) : loop_(loop) {}

TapConnections::~TapConnections() { close(); }

void TapConnections::close() {
  for (Connection& connection : connections_) {
    pa_context_set_state_callback(connection.context, nullptr, nullptr);
    pa_context_disconnect(connection.context);
    pa_context_unref(connection.context);
  }
  connections_.clear();
}

void TapConnections::connect(const std::optional<std::string>& server, size_t count,
                             std::chrono::milliseconds timeout) {
  for (size_t i = 0; i < count; ++i) {
    pa_context* context = newClientContext(loop_.api());
    if (context == nullptr) break;
    pa_context_set_state_callback(context, &TapConnections::stateCallback, this);
    // No autospawn, as for the main connection.
    if (pa_context_connect(context, server ? server->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      pa_context_set_state_callback(context, nullptr, nullptr);
      pa_context_unref(context);
      break;
    }
    connections_.push_back(Connection{context, 0});
  }
  loop_.waitUntil(
      [this] { return std::all_of(connections_.begin(), connections_.end(), [](const Connection& c) { return isSettled(c.context); }); },
      timeout);
}

pa_context* TapConnections::take() {
  Connection* least = nullptr;
  for (Connection& connection : connections_) {
    if (isReady(connection.context) && (least == nullptr || connection.taps < least->taps)) least = &connection;
  }
  if (least == nullptr) return loop_.context();
  ++least->taps;
  return least->context;
}

void TapConnections::release(pa_context* context) {
  for (Connection& connection : connections_) {
    if (connection.context == context && connection.taps > 0) --connection.taps;
  }
}

void TapConnections::stateCallback(pa_context*, void* self) { static_cast<TapConnections*>(self)->loop_.signal(); }
