/*
 * Table-driven checks of AudioFormat::make, which builds a format either from a raw stream
 * description or from a common format with rate, channel count and interleaving, and yields null
 * when it refuses. The first test goes from description to derived properties, the second from
 * common format to the description that was filled in, and the last compares formats obtained both
 * ways. Each table row carries its own expected result, and rows marked as refused skip the
 * property checks because there is no object to inspect.
 */
#include "platform/formats/audio_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace {

constexpr uint32_t kFloat = kAudioFormatFlagIsFloat;
constexpr uint32_t kSigned = kAudioFormatFlagIsSignedInteger;
constexpr uint32_t kPacked = kAudioFormatFlagIsPacked;
constexpr uint32_t kSeparate = kAudioFormatFlagIsNonInterleaved;

// Packs the arguments in the struct's field order with one frame per packet, so bytesPerFrame is
// used for the packet size too. The frame size is passed in rather than computed from channels and
// bits, which lets a row describe a layout that contradicts itself.
AudioStreamBasicDescription describe(double rate, uint32_t flags, uint32_t bytesPerFrame, uint32_t channels,
                                     uint32_t bits) {
  return {rate, kAudioFormatLinearPCM, flags, bytesPerFrame, 1, bytesPerFrame, channels, bits, 0};
}

// Rows that expect refusal stop at accepted; the defaults after it are never compared, since the
// loop moves on before reading them.
struct DescriptionCase {
  std::string name;
  AudioStreamBasicDescription description;
  bool accepted;
  CommonFormat common = CommonFormat::otherFormat;
  uint32_t bufferCount = 0;
};

TEST(AudioFormatTest, StreamDescriptionsAcceptedOrRefused) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Only the format ID differs from a valid float32 mono description, so a refusal can come from
  // nothing else.
  AudioStreamBasicDescription notPcm = describe(48000, kFloat | kPacked, 4, 1, 32);
  notPcm.mFormatID = fourCC("aac ");
  AudioStreamBasicDescription oddPackets = describe(48000, kFloat | kPacked, 8, 2, 32);
  // With zero packet fields the description must still be accepted, and the byte comparison in the
  // loop shows that the zeros are kept rather than replaced by computed values.
  oddPackets.mBytesPerPacket = 0;
  oddPackets.mFramesPerPacket = 0;

  // An accepted frame size is the sample size times the channels when interleaved, and the sample
  // size alone when separate. Six int32 channels need 6 * 4 = 24 bytes in one buffer, while three
  // separate int16 channels have 2 bytes per frame in each of three buffers. Several refused rows
  // break just this rule, such as float32 stereo with 4 bytes interleaved or 8 bytes separate.
  const DescriptionCase cases[] = {
      {"float32 stereo interleaved", describe(48000, kFloat | kPacked, 8, 2, 32), true, CommonFormat::pcmFloat32, 1},
      {"float32 stereo separate", describe(48000, kFloat | kPacked | kSeparate, 4, 2, 32), true,
       CommonFormat::pcmFloat32, 2},
      {"float64 mono", describe(44100, kFloat | kPacked, 8, 1, 64), true, CommonFormat::pcmFloat64, 1},
      {"int16 mono", describe(16000, kSigned | kPacked, 2, 1, 16), true, CommonFormat::pcmInt16, 1},
      {"int32 six channels", describe(96000, kSigned | kPacked, 24, 6, 32), true, CommonFormat::pcmInt32, 1},
      {"int16 three separate", describe(8000, kSigned | kPacked | kSeparate, 2, 3, 16), true,
       CommonFormat::pcmInt16, 3},
      {"packed flag missing but layout packed", describe(48000, kFloat, 4, 1, 32), true, CommonFormat::pcmFloat32, 1},
      {"packet fields not examined", oddPackets, true, CommonFormat::pcmFloat32, 1},
      {"highest rate", describe(AudioFormat::kMaxSampleRate, kFloat | kPacked, 4, 1, 32), true,
       CommonFormat::pcmFloat32, 1},
      {"tiny positive rate", describe(1e-3, kFloat | kPacked, 4, 1, 32), true, CommonFormat::pcmFloat32, 1},

      {"not linear PCM", notPcm, false},
      {"rate zero", describe(0, kFloat | kPacked, 4, 1, 32), false},
      {"rate negative", describe(-48000, kFloat | kPacked, 4, 1, 32), false},
      {"rate NaN", describe(nan, kFloat | kPacked, 4, 1, 32), false},
      {"rate infinite", describe(inf, kFloat | kPacked, 4, 1, 32), false},
      {"rate above the highest", describe(std::nextafter(AudioFormat::kMaxSampleRate, inf), kFloat | kPacked, 4, 1, 32),
       false},
      {"no channels", describe(48000, kFloat | kPacked, 0, 0, 32), false},
      {"zero bytes per frame", describe(48000, kFloat | kPacked, 0, 1, 32), false},
      {"interleaved frame counts one channel", describe(48000, kFloat | kPacked, 4, 2, 32), false},
      {"separate frame counts every channel", describe(48000, kFloat | kPacked | kSeparate, 8, 2, 32), false},
      {"int16 padded to 4 bytes", describe(48000, kSigned, 4, 1, 16), false},
      {"big-endian", describe(48000, kFloat | kPacked | kAudioFormatFlagIsBigEndian, 4, 1, 32), false},
      {"unsigned 16-bit", describe(48000, kPacked, 2, 1, 16), false},
      {"float and signed both", describe(48000, kFloat | kSigned | kPacked, 4, 1, 32), false},
      {"24-bit integer", describe(48000, kSigned | kPacked, 3, 1, 24), false},
      {"8-bit integer", describe(48000, kSigned | kPacked, 1, 1, 8), false},
      {"16-bit float", describe(48000, kFloat | kPacked, 2, 1, 16), false},
  };
  for (const DescriptionCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto format = AudioFormat::make(c.description);
    // An ASSERT rather than an EXPECT: a mismatch ends the test here, so a format that should have
    // been null is not examined against default expectations.
    ASSERT_EQ(format != nullptr, c.accepted);
    if (!format) continue;
    EXPECT_EQ(format->commonFormat(), c.common);
    EXPECT_EQ(format->bufferCount(), c.bufferCount);
    EXPECT_EQ(format->channelCount(), c.description.mChannelsPerFrame);
    EXPECT_EQ(format->sampleRate(), c.description.mSampleRate);
    EXPECT_EQ(format->bytesPerFrame(), c.description.mBytesPerFrame);
    EXPECT_EQ(format->isInterleaved(), (c.description.mFormatFlags & kSeparate) == 0);
    // Comparing the whole struct covers the fields without a check above, such as the packet sizes
    // and the reserved word: make must keep the description exactly as it was given.
    EXPECT_EQ(0, std::memcmp(&format->streamDescription(), &c.description, sizeof c.description));
  }
}

// The last three members are the description values expected from make, and matter only in rows
// that are accepted.
struct CommonCase {
  std::string name;
  CommonFormat common;
  double rate;
  uint32_t channels;
  bool interleaved;
  bool accepted;
  uint32_t flags = 0;
  uint32_t bytesPerFrame = 0;
  uint32_t bits = 0;
};

TEST(AudioFormatTest, CommonFormatsDescribeThePackedLayout) {
  // The frame size must fit in 32 bits: 0x20000000 interleaved float64 channels would need
  // 0x20000000 * 8 = 2^32 bytes, one more than the largest value. The same count held separately
  // passes, because its frame covers one channel and stays at 8 bytes.
  const CommonCase cases[] = {
      {"the output format", CommonFormat::pcmInt16, 16000, 1, true, true, kSigned | kPacked, 2, 16},
      {"float32 stereo separate", CommonFormat::pcmFloat32, 48000, 2, false, true, kFloat | kPacked | kSeparate, 4, 32},
      {"float64 stereo", CommonFormat::pcmFloat64, 44100, 2, true, true, kFloat | kPacked, 16, 64},
      {"int32 quad", CommonFormat::pcmInt32, 96000, 4, true, true, kSigned | kPacked, 16, 32},
      {"other format", CommonFormat::otherFormat, 16000, 1, true, false},
      {"no channels", CommonFormat::pcmInt16, 16000, 0, true, false},
      {"rate NaN", CommonFormat::pcmInt16, std::numeric_limits<double>::quiet_NaN(), 1, true, false},
      {"rate zero", CommonFormat::pcmInt16, 0, 1, true, false},
      {"frame too large for 32 bits", CommonFormat::pcmFloat64, 48000, 0x20000000, true, false},
      {"many separate channels fit", CommonFormat::pcmFloat64, 48000, 0x20000000, false, true,
       kFloat | kPacked | kSeparate, 8, 64},
  };
  for (const CommonCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto format = AudioFormat::make(c.common, c.rate, c.channels, c.interleaved);
    ASSERT_EQ(format != nullptr, c.accepted);
    if (!format) continue;
    const AudioStreamBasicDescription& d = format->streamDescription();
    EXPECT_EQ(d.mSampleRate, c.rate);
    EXPECT_EQ(d.mFormatID, kAudioFormatLinearPCM);
    EXPECT_EQ(d.mFormatFlags, c.flags);
    // One frame per packet makes the packet size equal to the frame size, hence the same expected
    // value in both checks.
    EXPECT_EQ(d.mBytesPerPacket, c.bytesPerFrame);
    EXPECT_EQ(d.mFramesPerPacket, 1u);
    EXPECT_EQ(d.mBytesPerFrame, c.bytesPerFrame);
    EXPECT_EQ(d.mChannelsPerFrame, c.channels);
    EXPECT_EQ(d.mBitsPerChannel, c.bits);
    EXPECT_EQ(format->commonFormat(), c.common);
    EXPECT_EQ(format->isInterleaved(), c.interleaved);
  }
}

// Each variant changes one field of base and stays a description that make accepts, which the
// comparisons rely on because they dereference the results directly.
TEST(AudioFormatTest, EqualityIsLayoutAndRateButNotReserved) {
  const AudioStreamBasicDescription base = describe(48000, kFloat | kPacked, 8, 2, 32);
  auto a = AudioFormat::make(base);
  AudioStreamBasicDescription reserved = base;
  reserved.mReserved = 7;
  AudioStreamBasicDescription rate = base;
  rate.mSampleRate = 44100;
  AudioStreamBasicDescription flags = base;
  // Dropping the packed flag leaves the same sample type and frame size, yet the formats must
  // differ: equality looks at the flags as given, not at the layout they amount to.
  flags.mFormatFlags = kFloat;
  EXPECT_TRUE(*a == *AudioFormat::make(reserved));
  EXPECT_FALSE(*a == *AudioFormat::make(rate));
  EXPECT_FALSE(*a == *AudioFormat::make(flags));
  // Both routes must meet: float32 stereo interleaved fills in the float and packed flags, 2 * 4 =
  // 8 bytes per frame and 32 bits, the same as base.
  EXPECT_TRUE(*AudioFormat::make(CommonFormat::pcmFloat32, 48000, 2, true) == *a);
}

}  // namespace
