// Whether a write of some bytes to a descriptor would return at once, without waiting for a
// reader. Lets a thread that must never wait hand a write on when it cannot do it itself.
#pragma once

#include <cstddef>

// True when `bytes` can be written to fd now without blocking: a pipe with that much room
// (counting what waits in it), a regular file, or a character device such as /dev/null.
// False for anything else (sockets, terminals) and when fd cannot be examined.
bool writeWouldNotBlock(int fd, size_t bytes);

// Bytes that can be written to fd now without blocking, by the same rules: what a pipe has
// room for, SIZE_MAX for a regular file or a character device other than a terminal, 0 for
// anything else.
size_t writeRoom(int fd);
