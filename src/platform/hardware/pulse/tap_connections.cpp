/*
 * Creates the client contexts up front, connects them one by one and counts the taps handed out on
 * each. take() picks a context and may start the next handshake; stateCallback() and
 * handshakeTimeout() see that handshake end, and onSettled_ then tells the owner that a waiting
 * tap can ask again. connections_ gains entries only in open() and loses them only in close(), so
 * the handshake steps in between change entries in place.
 */
#include "platform/hardware/pulse/tap_connections.h"

#include <pulse/rtclock.h>

#include <algorithm>

#include "platform/hardware/pulse/pulse_main_loop.h"

namespace {

bool isReady(pa_context* context) { return pa_context_get_state(context) == PA_CONTEXT_READY; }

// Failed and terminated count too, so a wait or a timer ends on any final outcome and not just on
// success.
bool isSettled(pa_context* context) {
  const pa_context_state_t state = pa_context_get_state(context);
  return state == PA_CONTEXT_READY || state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED;
}

}  // namespace

TapConnections::TapConnections(PulseMainLoop& loop) : loop_(loop) {}

TapConnections::~TapConnections() { close(); }

void TapConnections::close() {
  onSettled_ = nullptr;
  for (Connection& connection : connections_) {
    stopTimer(connection);
    // Cleared before the disconnect, which changes the context's state and would otherwise call
    // back into this object while it is being taken apart.
    pa_context_set_state_callback(connection.context, nullptr, nullptr);
    pa_context_disconnect(connection.context);
    pa_context_unref(connection.context);
  }
  connections_.clear();
}

void TapConnections::open(const std::optional<std::string>& server, size_t most, std::chrono::milliseconds timeout) {
  server_ = server;
  for (size_t i = 0; i < most; ++i) {
    pa_context* context = newClientContext(loop_.api());
    if (context == nullptr) break;
    pa_context_set_state_callback(context, &TapConnections::stateCallback, this);
    connections_.push_back(Connection{context, false, 0});
  }
  if (connectNext()) loop_.waitUntil([this] { return isSettled(connections_.front().context); }, timeout);
  // Set only after the wait, so that the first connection settling within it doesn't call the
  // owner; if it settles later, it does.
  setupDone_ = true;
}

bool TapConnections::connectNext() {
  for (Connection& connection : connections_) {
    if (connection.connected) continue;
    // Marked before the attempt, so a context that fails at once is not tried again by a later
    // call.
    connection.connected = true;
    // No autospawn, as for the main connection. One that cannot even start stays unready.
    if (pa_context_connect(connection.context, server_ ? server_->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN,
                           nullptr) < 0) {
      return false;
    }
    connection.handshakeTimer = pa_context_rttime_new(
        loop_.context(), pa_rtclock_now() + kHandshakeMilliseconds * PA_USEC_PER_MSEC, &TapConnections::handshakeTimeout,
        this);
    return true;
  }
  return false;
}

bool TapConnections::anyConnecting() const {
  return std::any_of(connections_.begin(), connections_.end(), [](const Connection& c) {
    return c.connected && PA_CONTEXT_IS_GOOD(pa_context_get_state(c.context)) && !isReady(c.context);
  });
}

// With one ready connection, the first tap takes it. The second finds a count of 1, starts the
// next connection and shares this one. A third, coming while that handshake runs, finds 2 and gets
// nullptr; once the new connection is ready, its count of 0 wins.
pa_context* TapConnections::take() {
  Connection* least = nullptr;
  for (Connection& connection : connections_) {
    if (isReady(connection.context) && (least == nullptr || connection.taps < least->taps)) least = &connection;
  }
  if (least == nullptr && !anyConnecting()) connectNext();
  const bool connecting = anyConnecting();
  if (least == nullptr) return connecting ? nullptr : loop_.context();
  if (least->taps > 0) {
    // Every ready connection carries a tap: the next one is made now (unless one is being made
    // already), for this tap if it would be one too many here, for the next tap otherwise.
    if (!connecting) connectNext();
    // Asked afresh, since connectNext() may just have started one. With nothing being made there
    // is nothing to wait for, and the tap goes on the least busy connection even beyond the limit.
    if (least->taps >= kTapsPerConnection && anyConnecting()) return nullptr;
  }
  ++least->taps;
  return least->context;
}

void TapConnections::release(pa_context* context) {
  for (Connection& connection : connections_) {
    // A context that isn't in the list, such as the main one from take(), matches nothing here and
    // needs no count.
    if (connection.context == context && connection.taps > 0) --connection.taps;
  }
}

size_t TapConnections::asked() const {
  return size_t(std::count_if(connections_.begin(), connections_.end(), [](const Connection& c) { return c.connected; }));
}

void TapConnections::stopTimer(Connection& connection) {
  if (connection.handshakeTimer != nullptr) loop_.api()->time_free(connection.handshakeTimer);
  connection.handshakeTimer = nullptr;
}

void TapConnections::stateCallback(pa_context* context, void* self) {
  auto* connections = static_cast<TapConnections*>(self);
  // Signalled on every state change, because the wait in open() tests the state again only when it
  // is woken.
  connections->loop_.signal();
  if (!isSettled(context)) return;
  for (Connection& connection : connections->connections_) {
    if (connection.context == context) connections->stopTimer(connection);
  }
  if (connections->setupDone_ && connections->onSettled_) connections->onSettled_();
}

void TapConnections::handshakeTimeout(pa_mainloop_api*, pa_time_event* event, const struct timeval*, void* self) {
  auto* connections = static_cast<TapConnections*>(self);
  for (Connection& connection : connections->connections_) {
    if (connection.handshakeTimer != event) continue;
    // Freed before the disconnect, whose state callback stops the same timer again; by then the
    // pointer is null and that call does nothing.
    connections->stopTimer(connection);
    // Given up: it ends (its state callback tells the owner), and carries nothing.
    if (!isSettled(connection.context)) pa_context_disconnect(connection.context);
  }
}
