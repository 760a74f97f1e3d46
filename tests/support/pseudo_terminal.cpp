/*
 * Opens a terminal pair, names the device end for a child to write to, and gathers what comes out
 * of the controller end in received_. As device_ stays open here, reading the controller does not
 * fail with EIO once the child has gone.
 */
#include "support/pseudo_terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

PseudoTerminal::PseudoTerminal() {
  if (::openpty(&controller_, &device_, nullptr, nullptr, nullptr) != 0) {
    throw std::runtime_error(std::string("openpty: ") + std::strerror(errno));
  }
  ::fcntl(controller_, F_SETFD, FD_CLOEXEC);
  ::fcntl(device_, F_SETFD, FD_CLOEXEC);
  char name[256];
  if (::ttyname_r(device_, name, sizeof name) != 0) {
    ::close(controller_);
    ::close(device_);
    throw std::runtime_error("ttyname_r failed");
  }
  path_ = name;
}

PseudoTerminal::~PseudoTerminal() {
  ::close(controller_);
  ::close(device_);
}

std::string PseudoTerminal::readUntil(const std::string& wanted, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // received_ is never cleared: text that arrived in an earlier call satisfies this one at once,
  // and is returned again.
  while (received_.find(wanted) == std::string::npos) {
    // At least one look, even with no time left: what was written already is there to read.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd controller = {controller_, POLLIN, 0};
    const int ready = ::poll(&controller, 1, int(std::max<int64_t>(0, left.count())));
    if (ready < 0 && errno == EINTR) continue;
    // A timeout or an error ends the loop without a throw, so the caller has to check whether the
    // returned text contains wanted.
    if (ready <= 0) break;
    char buffer[4096];
    const ssize_t n = ::read(controller_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    received_.append(buffer, size_t(n));
  }
  return received_;
}
