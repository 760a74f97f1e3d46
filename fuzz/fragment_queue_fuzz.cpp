// FragmentQueue::pushMixed over arbitrary float data and channel counts, delivered through a
// capture queue that the target drains itself.
//
// Input: 4 bytes of channel count, 2 bytes of queue capacity in frames, one byte placing the
// cut between two pushes, then float32 samples, interleaved (whole frames are pushed).
//
// Checked: every frame pushed is delivered once, in order, as one float32 channel; a frame the
// queue had no room for comes out as silence, and every other is the average of its channels
// (compared where the samples are finite and small enough that no sum can overflow).
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_check.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/hardware/fragment_queue.h"

namespace {

constexpr size_t kHeaderBytes = 4 + 2 + 1;
constexpr size_t kMaxSamples = 16384;
// Far past full scale, and small enough that no sum of the channels above can overflow.
constexpr float kComparableMagnitude = 1e30f;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kHeaderBytes) return 0;
  uint32_t channels;
  std::memcpy(&channels, data, 4);
  uint16_t capacity;
  std::memcpy(&capacity, data + 4, 2);
  const uint8_t cut = data[6];
  std::vector<float> samples(std::min((size - kHeaderBytes) / sizeof(float), kMaxSamples));
  if (!samples.empty()) std::memcpy(samples.data(), data + kHeaderBytes, samples.size() * sizeof(float));

  std::vector<float> delivered;
  auto block = std::make_shared<const IOBlock>([&](const AudioTimeStamp* now, const AudioBufferList* input,
                                                   const AudioTimeStamp*, AudioBufferList*, const AudioTimeStamp*) {
    FUZZ_CHECK(input->mNumberBuffers == 1);
    FUZZ_CHECK(now->mSampleTime == double(delivered.size()));
    const AudioBuffer& buffer = audioBufferAt(*input, 0);
    FUZZ_CHECK(buffer.mDataByteSize % sizeof(float) == 0 && buffer.mData != nullptr);
    const size_t count = buffer.mDataByteSize / sizeof(float);
    const size_t start = delivered.size();
    delivered.resize(start + count);
    std::memcpy(delivered.data() + start, buffer.mData, buffer.mDataByteSize);
  });
  DispatchQueue queue("fuzz-capture", DispatchQueue::NoWorker{});
  auto fragments = std::make_shared<FragmentQueue>(queue, block, 4, capacity, 512);

  const size_t frames = channels == 0 ? 0 : samples.size() / channels;
  const size_t first = frames * cut / 255;
  fragments->pushMixed(samples.data(), first, channels);
  fragments->pushMixed(samples.data() + first * channels, frames - first, channels);
  queue.drain();

  FUZZ_CHECK(delivered.size() == frames && fragments->deliveredFrames() == frames);
  const uint64_t dropped = fragments->droppedFrames();
  FUZZ_CHECK(dropped <= frames);
  // Dropped frames are the oldest, whole pushes at a time, and come out as silence first.
  for (size_t frame = 0; frame < frames; ++frame) {
    if (frame < dropped) {
      FUZZ_CHECK(delivered[frame] == 0.0f);
      continue;
    }
    const float* in = samples.data() + frame * channels;
    double sum = 0;
    double magnitude = 0;  // the sum of the samples' magnitudes
    bool comparable = true;
    for (uint32_t c = 0; c < channels; ++c) {
      comparable = comparable && std::isfinite(in[c]) && std::fabs(in[c]) <= kComparableMagnitude;
      sum += in[c];
      magnitude += std::fabs(in[c]);
    }
    if (!comparable) continue;
    const double average = sum / channels;
    // A float sum in channel order is off by at most one rounding of the magnitudes' sum per
    // channel; the average divides that by the channel count, and the scaling rounds once more.
    const double tolerance = 4 * FLT_EPSILON * (magnitude + std::fabs(average)) + 1e-37;
    FUZZ_CHECK(std::fabs(double(delivered[frame]) - average) <= tolerance);
  }
  fragments->stop();
  return 0;
}
