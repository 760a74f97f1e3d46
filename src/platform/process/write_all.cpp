#include "platform/process/write_all.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

bool writeAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A descriptor left non-blocking by whoever shares it is full, not closed: wait for room.
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd output = {fd, POLLOUT, 0};
        (void)::poll(&output, 1, -1);
        continue;
      }
      return false;
    }
    p += n;
    size -= size_t(n);
  }
  return true;
}
