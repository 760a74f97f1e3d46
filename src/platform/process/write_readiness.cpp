#include "platform/process/write_readiness.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

size_t writeRoom(int fd) {
  struct stat status{};
  if (fstat(fd, &status) != 0) return 0;
  // A terminal is a character device too, and can be held up by flow control.
  if (S_ISREG(status.st_mode)) return SIZE_MAX;
  if (S_ISCHR(status.st_mode)) return isatty(fd) ? 0 : SIZE_MAX;
  if (!S_ISFIFO(status.st_mode)) return 0;
  const int capacity = fcntl(fd, F_GETPIPE_SZ);
  int waiting = 0;
  if (capacity <= 0 || ioctl(fd, FIONREAD, &waiting) != 0 || waiting < 0 || waiting > capacity) return 0;
  return size_t(capacity - waiting);
}

bool writeWouldNotBlock(int fd, size_t bytes) { return writeRoom(fd) >= bytes; }
