/*
 * Checks that mixToMono passes the samples of a mono float32 buffer through unchanged up to
 * kMonoMixSampleLimit, holds larger ones at that limit with their sign, and turns NaN into 0. The
 * test lays out the sample bytes and the buffer list by hand, wraps them in a PCMBuffer and mixes
 * the same range into float and double.
 */
#include "platform/formats/mono_mix.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

// float32 mono is the tap's own layout and takes a path of its own: every value at every
// position of buffers of several lengths, read from an unaligned start, into float and double.
TEST(MonoMixTest, Float32MonoIsBoundedAtEveryPosition) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const float limit = float(kMonoMixSampleLimit);
  struct Case {
    std::string name;
    float in;
    float out;
  };
  // 3.0 comes out as 3.0: the mix does not clip at full scale, only at the far larger limit.
  const Case cases[] = {
      {"in range", 0.75f, 0.75f},
      {"past full scale", 3.0f, 3.0f},
      {"at the limit", -limit, -limit},
      {"past the limit", 1e30f, limit},
      {"past minus the limit", -1e30f, -limit},
      {"infinity", inf, limit},
      {"minus infinity", -inf, -limit},
      {"NaN", nan, 0.0f},
  };
  auto format = AudioFormat::make(CommonFormat::pcmFloat32, 48000, 1, true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (uint32_t length : {1u, 4u, 11u}) {
      for (uint32_t at = 0; at < length; ++at) {
        std::vector<float> samples(length, -0.5f);
        samples[at] = c.in;
        std::vector<unsigned char> bytes(length * sizeof(float) + 1);
        std::memcpy(bytes.data() + 1, samples.data(), length * sizeof(float));
        // AudioBufferList has a variable length, so it is built in raw storage of the computed
        // size.
        std::vector<unsigned char> listStorage(audioBufferListSize(1));
        auto* list = reinterpret_cast<AudioBufferList*>(listStorage.data());
        list->mNumberBuffers = 1;
        // The fields are channel count, size in bytes and data pointer; 11 samples take 44 bytes.
        audioBufferAt(*list, 0) = {1, uint32_t(length * sizeof(float)), bytes.data() + 1};
        auto buffer = PCMBuffer::borrowing(format, list);
        ASSERT_NE(buffer, nullptr);

        // Prefilled with 99 so that a sample left unwritten differs from the -0.5 filler.
        std::vector<float> floats(length, 99.0f);
        std::vector<double> doubles(length, 99.0);
        mixToMono(*buffer, 0, length, floats.data());
        mixToMono(*buffer, 0, length, doubles.data());
        for (uint32_t i = 0; i < length; ++i) {
          const float expected = i == at ? c.out : -0.5f;
          ASSERT_EQ(floats[i], expected) << "float, length " << length << ", value at " << at << ", sample " << i;
          ASSERT_EQ(doubles[i], double(expected)) << "double, length " << length << ", value at " << at;
        }
        // A range that starts inside the buffer reads from there.
        if (length > 1) {
          // The output still starts at index 0, so floats[i - 1] holds frame i. With the value at
          // frame 0, the range misses it and all outputs are -0.5.
          mixToMono(*buffer, 1, length - 1, floats.data());
          for (uint32_t i = 1; i < length; ++i) ASSERT_EQ(floats[i - 1], i == at ? c.out : -0.5f);
        }
      }
    }
  }
}

}  // namespace
