#include "platform/process/write_readiness.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

bool writeWouldNotBlock(int fd, size_t bytes) {
  struct stat status{};
  if (fstat(fd, &status) != 0) return false;
  // A terminal is a character device too, and can be held up by flow control.
  if (S_ISREG(status.st_mode)) return true;
  if (S_ISCHR(status.st_mode)) return !isatty(fd);
  if (!S_ISFIFO(status.st_mode)) return false;
  const int capacity = fcntl(fd, F_GETPIPE_SZ);
  int waiting = 0;
  if (capacity <= 0 || ioctl(fd, FIONREAD, &waiting) != 0 || waiting < 0) return false;
  return size_t(capacity - waiting) >= bytes;
}
