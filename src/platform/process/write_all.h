// Whole writes with write(2): every byte goes out, EINTR is retried, partial writes continue,
// and a non-blocking descriptor that is full is waited on until it takes more.
#pragma once

#include <cstddef>

// True when all bytes were written.
bool writeAll(int fd, const void* data, size_t size);
