#include "app/lifecycle.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <memory>

#include "app/globals.h"
#include "capture/system_audio_tap.h"
#include "events/event_line.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/dispatch/signal_source.h"

namespace {

// Reads standard input and throws the bytes away until it ends, then reports the end on the
// main queue. A read interrupted by a signal is retried; a descriptor left non-blocking by
// whoever shares it is waited on rather than taken for an end. Any other failure (the
// descriptor is closed, not readable, or the terminal went away) can never deliver the end
// the supervisor would send, so it counts as the end of input: the capture stops cleanly
// instead of running on with no way to be told to stop through its input.
void watchStandardInput() {
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd input = {STDIN_FILENO, POLLIN, 0};
      (void)::poll(&input, 1, -1);
      continue;
    }
    break;
  }
  DispatchQueue::main().async(onEndOfInput);
}

}  // namespace

void onStopSignal() {
  emit({{"event", std::string("stopped")}});
  tap->stop(0);
}

void onEndOfInput() {
  emit({{"event", std::string("stopped")}, {"reason", std::string("stdin closed")}});
  tap->stop(0);
}

void runUntilStopped() {
  // 6. The stop signals, SIGTERM then SIGINT. Each one's default action ends here, when it is
  // set to be ignored; its source then puts a handler of its own in place and arms.
  signalSources.clear();
  for (int signalNumber : {SIGTERM, SIGINT}) {
    std::signal(signalNumber, SIG_IGN);
    auto source = std::make_unique<SignalSource>(signalNumber, DispatchQueue::main());
    source->setEventHandler(onStopSignal);
    source->resume();
    signalSources.push_back(std::move(source));
  }

  // 7. The standard-input watcher, blocked in its read for the whole run.
  dispatchUtility(watchStandardInput);

  // 8. From here the main thread only serves the main queue.
  dispatchMain();
}
