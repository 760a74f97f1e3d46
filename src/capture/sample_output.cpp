/*
 * Writes 16-bit samples to a descriptor and counts them, so that finish() can compare the count
 * with the time elapsed and make up the difference with silence. The public methods take mutex_
 * and the Locked helpers rely on it being held; a helper that called a public method would
 * deadlock.
 */
#include "capture/sample_output.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "platform/process/wall_clock.h"
#include "platform/process/write_all.h"
#include "platform/process/write_readiness.h"

namespace {

constexpr size_t kSilenceChunk = 4096;  // samples
const int16_t kSilence[kSilenceChunk] = {};

}  // namespace

SampleOutput::SampleOutput(int fd) : fd_(fd) {}

bool SampleOutput::writeLocked(const void* data, size_t bytes) {
  if (finished_) return false;
  if (!writeAll(fd_, data, bytes)) return false;
  written_ += bytes / sizeof(int16_t);
  return true;
}

bool SampleOutput::writeSilenceLocked(size_t count) {
  // Goes out in pieces of the shared zero block: 10000 samples become 4096, 4096 and 1808.
  while (count > 0) {
    const size_t piece = std::min(count, kSilenceChunk);
    if (!writeLocked(kSilence, piece * sizeof(int16_t))) return false;
    count -= piece;
  }
  return true;
}

bool SampleOutput::write(const int16_t* samples, size_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  return writeLocked(samples, count * sizeof(int16_t));
}

bool SampleOutput::writeSilence(size_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  return writeSilenceLocked(count);
}

void SampleOutput::setOrigin(uint64_t monotonicNanoseconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  origin_ = monotonicNanoseconds;
}

void SampleOutput::finish(double rate) {
  // A write under way may be waiting for a reader that has stopped: the ending never waits.
  std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return;
  if (finished_) return;
  if (origin_ != 0 && std::isfinite(rate) && rate > 0) {
    const double elapsed = double(monotonicNanoseconds() - origin_) / 1e9;
    const double due = std::floor(elapsed * rate);
    if (due > double(written_)) {
      const size_t room = writeRoom(fd_) / sizeof(int16_t);
      const double owed = due - double(written_);
      // With 2.5 s elapsed at 16000, 40000 samples are due; if 39000 are written and there is room
      // for 800, 800 of the 1000 owed go out.
      writeSilenceLocked(size_t(std::min(owed, double(room))));
    }
  }
  // Set whether or not silence was written, so that writeLocked() refuses whatever comes later.
  finished_ = true;
}

uint64_t SampleOutput::samplesWritten() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return written_;
}
