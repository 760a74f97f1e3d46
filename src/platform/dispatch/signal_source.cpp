#include "platform/dispatch/signal_source.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/dispatch/dispatch_queue.h"

// How it works: one self-pipe serves the whole process. The signal handler, which may run on
// any thread at any moment, only marks the signal as delivered and writes a byte into the
// pipe. One reader thread wakes on the byte, takes the marks and posts each armed source's
// event handler to that source's queue. Deliveries that come while a source's handler is
// already waiting to run merge into that one run. The pipe is made once and never closed, so
// the handler never writes to a descriptor that has since been reused for something else.

namespace {

// What the reader thread and the posted runs share with a source; it outlives the source
// while a run is still queued.
struct Armed {
  Armed(int signalNumber, DispatchQueue& queue) : signalNumber(signalNumber), queue(queue) {}
  const int signalNumber;
  DispatchQueue& queue;
  std::mutex mutex;
  std::function<void()> handler;  // guarded by mutex
  bool cancelled = false;         // guarded by mutex
  std::atomic<bool> pending{false};
};
using SourceRef = std::shared_ptr<Armed>;

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "the handler touches only lock-free atomics");
std::atomic<int> selfPipeWriteEnd{-1};
std::atomic<bool> delivered[NSIG];

extern "C" void markDelivered(int signalNumber) {
  const int savedErrno = errno;
  delivered[signalNumber].store(true);
  // Non-blocking: when the pipe is full the reader has bytes waiting already, and it reads
  // every mark each time it wakes, so this delivery is not lost.
  const unsigned char wake = 1;
  [[maybe_unused]] ssize_t written = ::write(selfPipeWriteEnd.load(std::memory_order_relaxed), &wake, 1);
  errno = savedErrno;
}

struct Registry {
  std::mutex mutex;
  std::multimap<int, SourceRef> armed;            // signal number -> armed sources
  std::map<int, struct sigaction> previousAction;  // what the first armed source replaced
  int readEnd = -1;
};

Registry& registry() {
  static Registry* value = new Registry();  // never destroyed: the reader thread outlives main
  return *value;
}

void post(const SourceRef& source) {
  if (source->pending.exchange(true)) return;  // a run is already queued; this delivery joins it
  source->queue.async([source] {
    source->pending.store(false);
    std::function<void()> handler;
    {
      std::lock_guard<std::mutex> lock(source->mutex);
      if (source->cancelled) return;
      handler = source->handler;
    }
    if (handler) handler();
  });
}

void readDeliveries(int readEnd) {
  unsigned char wakes[64];
  for (;;) {
    const ssize_t n = ::read(readEnd, wakes, sizeof wakes);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the pipe is never closed, so this does not happen
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber) {
      if (!delivered[signalNumber].exchange(false)) continue;
      auto [first, last] = r.armed.equal_range(signalNumber);
      for (auto it = first; it != last; ++it) post(it->second);
    }
  }
}

// Makes the self-pipe and its reader the first time a source arms. Called with the lock held.
void startReaderOnce(Registry& r) {
  if (r.readEnd >= 0) return;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;  // arming reports no failure; the signal stays ignored
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  r.readEnd = fds[0];
  selfPipeWriteEnd.store(fds[1]);
  std::thread(readDeliveries, fds[0]).detach();
}

}  // namespace

struct SignalSource::State {
  SourceRef shared;
  bool resumed = false;
};

SignalSource::SignalSource(int signalNumber, DispatchQueue& queue)
    : state_(new State{std::make_shared<Armed>(signalNumber, queue)}) {}

SignalSource::~SignalSource() {
  const SourceRef& source = state_->shared;
  {
    std::lock_guard<std::mutex> lock(source->mutex);
    source->cancelled = true;
  }
  if (state_->resumed) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto [first, last] = r.armed.equal_range(source->signalNumber);
    for (auto it = first; it != last; ++it) {
      if (it->second == source) {
        r.armed.erase(it);
        break;
      }
    }
    // The last source of this signal gone: the signal gets back what it had before.
    if (r.armed.count(source->signalNumber) == 0) {
      auto previous = r.previousAction.find(source->signalNumber);
      if (previous != r.previousAction.end()) {
        ::sigaction(source->signalNumber, &previous->second, nullptr);
        r.previousAction.erase(previous);
      }
    }
  }
  delete state_;
}

void SignalSource::setEventHandler(std::function<void()> handler) {
  std::lock_guard<std::mutex> lock(state_->shared->mutex);
  state_->shared->handler = std::move(handler);
}

void SignalSource::resume() {
  if (state_->resumed) return;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  startReaderOnce(r);
  if (r.readEnd < 0) return;
  const int signalNumber = state_->shared->signalNumber;
  // Registered before the handler goes in, so the first delivery already finds the source.
  r.armed.emplace(signalNumber, state_->shared);
  if (!r.previousAction.count(signalNumber)) {
    struct sigaction action = {};
    action.sa_handler = markDelivered;
    sigfillset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    struct sigaction previous = {};
    ::sigaction(signalNumber, &action, &previous);
    r.previousAction.emplace(signalNumber, previous);
  }
  state_->resumed = true;
}
