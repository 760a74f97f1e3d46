// Conversion::make: the input format at the assumed rate, the fixed output format, and no
// conversion at all when a rate or the platform says no.
#include "conversion/conversion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "app/globals.h"

namespace {

// Two interleaved 32-bit floats make a frame of 8 bytes, and with one frame per packet the packet
// is 8 bytes too. The struct is one double followed by eight 32-bit integers, with no padding, so
// the tests can compare whole descriptions with memcmp.
const AudioStreamBasicDescription kFloatStereo44100{
    44100, kAudioFormatLinearPCM, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked, 8, 1, 8, 2, 32, 0};

class ConversionTest : public testing::Test {
 protected:
  // targetSampleRate is a global that the tests overwrite. Setting it on both sides keeps a test
  // from inheriting a rate and from passing a changed one on.
  void SetUp() override { targetSampleRate = 16000; }
  void TearDown() override { targetSampleRate = 16000; }
};

TEST_F(ConversionTest, InputAtTheAssumedRateOutputMonoInt16AtTheTarget) {
  // The assumed 48000 differs from the tap's own 44100, so an input format at 44100 would show
  // that the wrong rate was taken.
  auto conversion = Conversion::make(kFloatStereo44100, 48000);
  ASSERT_TRUE(conversion);
  EXPECT_EQ(conversion->inputFormat->sampleRate(), 48000);
  EXPECT_EQ(conversion->inputFormat->channelCount(), 2u);
  AudioStreamBasicDescription expectedInput = kFloatStereo44100;
  expectedInput.mSampleRate = 48000;
  EXPECT_EQ(std::memcmp(&conversion->inputFormat->streamDescription(), &expectedInput, sizeof expectedInput), 0);
  // The tap keeps its own rate and every other field.
  EXPECT_EQ(std::memcmp(&conversion->tapDescription(), &kFloatStereo44100, sizeof kFloatStereo44100), 0);

  const auto& output = *conversion->outputFormat();
  EXPECT_EQ(output.sampleRate(), 16000);
  EXPECT_EQ(output.channelCount(), 1u);
  EXPECT_EQ(output.commonFormat(), CommonFormat::pcmInt16);
  EXPECT_TRUE(output.isInterleaved());
  // These compare pointers: the converter must hold the very format objects that the conversion
  // exposes, not equal copies.
  EXPECT_EQ(conversion->converter->inputFormat(), conversion->inputFormat);
  EXPECT_EQ(conversion->converter->outputFormat(), conversion->outputFormat());

  // make reads the target rate when it is called, so a second conversion follows the changed
  // global.
  targetSampleRate = 24000;
  EXPECT_EQ(Conversion::make(kFloatStereo44100, 44100)->outputFormat()->sampleRate(), 24000);
}

TEST_F(ConversionTest, RefusedRatesAndFormatsGiveNoConversionAndLeaveNothing) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  enum class Refuse { nothing, format, converter };
  struct Case {
    const char* name;
    AudioStreamBasicDescription tap;
    double rate;
    double target;
    Refuse refuse;
  };
  // Each copy changes a single field of a description that is otherwise accepted, so that field
  // must be what causes the refusal.
  AudioStreamBasicDescription notPcm = kFloatStereo44100;
  notPcm.mFormatID = fourCC("aac ");
  AudioStreamBasicDescription noChannels = kFloatStereo44100;
  noChannels.mChannelsPerFrame = 0;
  // 1e300 is finite and positive, so a check for those two properties alone would let it through.
  // The last two rows repeat the tap and rates that convert in the test above, so their null
  // result comes from the platform hook.
  const Case cases[] = {
      {"not linear PCM", notPcm, 48000, 16000, Refuse::nothing},
      {"no channels", noChannels, 48000, 16000, Refuse::nothing},
      {"input rate 0", kFloatStereo44100, 0, 16000, Refuse::nothing},
      {"input rate negative", kFloatStereo44100, -48000, 16000, Refuse::nothing},
      {"input rate infinite", kFloatStereo44100, inf, 16000, Refuse::nothing},
      {"input rate NaN", kFloatStereo44100, nan, 16000, Refuse::nothing},
      {"input rate 1e300", kFloatStereo44100, 1e300, 16000, Refuse::nothing},
      {"output rate 0", kFloatStereo44100, 48000, 0, Refuse::nothing},
      {"output rate negative", kFloatStereo44100, 48000, -16000, Refuse::nothing},
      {"output rate infinite", kFloatStereo44100, 48000, inf, Refuse::nothing},
      {"output rate NaN", kFloatStereo44100, 48000, nan, Refuse::nothing},
      {"output rate 1e300", kFloatStereo44100, 48000, 1e300, Refuse::nothing},
      {"the platform refuses the input format", kFloatStereo44100, 48000, 16000, Refuse::format},
      {"the platform refuses the converter", kFloatStereo44100, 48000, 16000, Refuse::converter},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    targetSampleRate = c.target;
    // Weak pointers record the formats without keeping them alive, so expired() tells whether
    // anything still owns one after make has failed.
    std::vector<std::weak_ptr<const AudioFormat>> built;
    Conversion::Platform platform;
    // The return type is spelled out because nullptr and a shared pointer would otherwise deduce
    // two different types. A refused format is not recorded, as there is nothing to release.
    platform.makeFormat = [&](const AudioStreamBasicDescription& d) -> std::shared_ptr<const AudioFormat> {
      if (c.refuse == Refuse::format) return nullptr;
      auto format = AudioFormat::make(d);
      built.push_back(format);
      return format;
    };
    platform.makeConverter = [&](std::shared_ptr<const AudioFormat> from, std::shared_ptr<const AudioFormat> to) {
      // Records the output format here whether or not it also came through makeFormat; a second
      // weak pointer to the same object does no harm.
      built.push_back(to);
      return c.refuse == Refuse::converter ? nullptr : AudioConverter::make(from, to);
    };
    EXPECT_EQ(Conversion::make(c.tap, c.rate, wallClockNow, platform), nullptr);
    for (const auto& format : built) EXPECT_TRUE(format.expired());
  }
}

}  // namespace
