/*
 * Fills an id from the kernel's random source, then formats it as text.
 */
#include "platform/process/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

Uuid Uuid::random() {
  Uuid u;
  size_t got = 0;
  while (got < u.bytes.size()) {
    // A call may deliver fewer bytes than asked, so the next continues at got.
    ssize_t n = getrandom(u.bytes.data() + got, u.bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // the kernel's random source is always there on supported systems
    }
    got += size_t(n);
  }
  // For example, 0xAB becomes 0x4B.
  u.bytes[6] = uint8_t((u.bytes[6] & 0x0F) | 0x40);  // version 4
  u.bytes[8] = uint8_t((u.bytes[8] & 0x3F) | 0x80);  // variant 10xx
  return u;
}

std::string Uuid::text() const {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < bytes.size(); ++i) {
    // 32 digits and these four dashes make the reserved 36.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 0x0F]);
  }
  return out;
}
