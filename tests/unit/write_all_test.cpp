// Whole writes: a full non-blocking pipe is waited on, not taken for a closed reader.
#include "platform/process/write_all.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <thread>
#include <vector>

#include "platform/process/write_readiness.h"

namespace {

TEST(WriteAll, AFullNonBlockingPipeIsWaitedOnUntilTheReaderTakesMore) {
  std::signal(SIGPIPE, SIG_IGN);  // a write to a pipe with no reader fails, as in the tool
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
  const int capacity = fcntl(fds[1], F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  const std::vector<char> data(size_t(capacity) * 3, 'x');

  // The reader starts once the writer has met a full pipe: the write must wait, then finish.
  std::vector<char> received;
  std::thread reader([&] {
    while (writeRoom(fds[1]) != 0) std::this_thread::yield();
    char chunk[4096];
    while (received.size() < data.size()) {
      const ssize_t n = read(fds[0], chunk, sizeof chunk);
      if (n > 0) received.insert(received.end(), chunk, chunk + n);
      if (n < 0 && errno != EAGAIN) break;
    }
  });
  EXPECT_TRUE(writeAll(fds[1], data.data(), data.size()));
  reader.join();
  EXPECT_EQ(received, data);
  close(fds[0]);
  EXPECT_FALSE(writeAll(fds[1], data.data(), 1));  // no reader at all: that is the failure
  close(fds[1]);
}

TEST(WriteRoom, APipeHasWhatItsCapacityLeavesAFileHasNoLimit) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  const size_t capacity = size_t(fcntl(fds[1], F_GETPIPE_SZ));
  EXPECT_EQ(writeRoom(fds[1]), capacity);
  ASSERT_EQ(write(fds[1], "abcd", 4), 4);
  EXPECT_EQ(writeRoom(fds[1]), capacity - 4);
  EXPECT_FALSE(writeWouldNotBlock(fds[1], capacity));
  EXPECT_TRUE(writeWouldNotBlock(fds[1], capacity - 4));
  close(fds[0]);
  close(fds[1]);
  FILE* file = tmpfile();
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(writeRoom(fileno(file)), SIZE_MAX);
  fclose(file);
}

}  // namespace
