// The ending fills in the timeline with the silence it owes, as far as standard output takes
// it at once, and never waits for a write under way.
#include "capture/sample_output.h"
#include "platform/process/wall_clock.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <thread>
#include <vector>

namespace {

constexpr uint64_t kSecond = 1000000000;

TEST(SampleOutput, FinishWritesTheSilenceOwedSinceTheOriginThenRefusesMore) {
  FILE* file = tmpfile();
  ASSERT_NE(file, nullptr);
  SampleOutput output(fileno(file));
  // Sample 0 was 1.5 s ago; 8000 samples have gone out at 16000 Hz: 16000 are owed.
  output.setOrigin(monotonicNanoseconds() - 3 * kSecond / 2);
  const std::vector<int16_t> audio(8000, 7);
  ASSERT_TRUE(output.write(audio.data(), audio.size()));
  output.finish(16000);
  const uint64_t written = output.samplesWritten();
  EXPECT_GE(written, 24000u);
  EXPECT_LE(written, 24000u + 1600u);  // what the test itself took, at most 0.1 s
  EXPECT_FALSE(output.write(audio.data(), 1));
  EXPECT_EQ(output.samplesWritten(), written);
  fclose(file);
}

TEST(SampleOutput, FinishTakesOnlyWhatAPipeHasRoomFor) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  const size_t capacity = size_t(fcntl(fds[1], F_GETPIPE_SZ));
  SampleOutput output(fds[1]);
  output.setOrigin(monotonicNanoseconds() - 60 * kSecond);  // a minute owed: more than fits
  output.finish(48000);
  EXPECT_EQ(output.samplesWritten() * 2, capacity);
  close(fds[0]);
  close(fds[1]);
}

TEST(SampleOutput, FinishNeverWaitsForAWriteThatIsBlocked) {
  std::signal(SIGPIPE, SIG_IGN);  // a write to a pipe with no reader fails, as in the tool
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  const size_t capacity = size_t(fcntl(fds[1], F_GETPIPE_SZ));
  SampleOutput output(fds[1]);
  output.setOrigin(monotonicNanoseconds() - 10 * kSecond);
  // A write larger than the pipe blocks while nobody reads.
  const std::vector<int16_t> audio(capacity, 1);
  std::atomic<bool> returned{false};
  std::thread writer([&] {
    output.write(audio.data(), audio.size());
    returned = true;
  });
  for (int waiting = 0; size_t(waiting) < capacity;) {  // until the pipe is full
    std::this_thread::yield();
    ASSERT_EQ(ioctl(fds[0], FIONREAD, &waiting), 0);
  }
  output.finish(16000);  // returns although the write holds the output
  EXPECT_FALSE(returned);
  close(fds[0]);  // the blocked write fails now
  writer.join();
  close(fds[1]);
}

}  // namespace
