// The IO block over a conversion whose converter is a script: which buffer is measured, wrapped
// and handed over, what reaches the output fd, and what is dropped.
#include "capture/capture_callback.h"

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <limits>
#include <vector>

#include "app/globals.h"
#include "capture/system_audio_tap.h"
#include "conversion/conversion.h"
#include "platform/hardware/sim/simulated_hardware.h"

namespace {

// What the scripted converter does on each convert() and what it saw.
struct ConverterScript {
  int inputRequests = 1;    // times it asks the input block
  uint32_t framesOut = 100;  // frames it produces, at most the output's capacity
  bool error = false;
};
struct ConverterLog {
  int converts = 0;
  std::vector<const void*> handedData;  // per request: the first buffer's bytes, or nullptr
  std::vector<uint32_t> handedFrames;
  std::vector<ConverterInputStatus> statuses;
  std::vector<uint32_t> capacities;
  std::vector<const AudioConverter*> used;
};

class ScriptedConverter : public AudioConverter {
 public:
  ScriptedConverter(std::shared_ptr<const AudioFormat> from, std::shared_ptr<const AudioFormat> to,
                    const ConverterScript& script, ConverterLog& log)
      : AudioConverter(std::move(from), std::move(to)), script_(script), log_(log) {}

  ConverterOutputStatus convert(PCMBuffer& output, std::unique_ptr<ConverterError>* error,
                                const ConverterInputBlock& input) override {
    ++log_.converts;
    log_.used.push_back(this);
    log_.capacities.push_back(output.frameCapacity());
    for (int i = 0; i < script_.inputRequests; ++i) {
      ConverterInputStatus status = ConverterInputStatus::endOfStream;
      std::shared_ptr<PCMBuffer> buffer = input(512, &status);
      log_.statuses.push_back(status);
      log_.handedData.push_back(buffer ? buffer->data(0) : nullptr);
      log_.handedFrames.push_back(buffer ? buffer->frameLength() : 0);
    }
    if (script_.error) {
      *error = std::make_unique<ConverterError>(ConverterError{"scripted"});
      output.setFrameLength(std::min(script_.framesOut, output.frameCapacity()));
      return ConverterOutputStatus::error;
    }
    const uint32_t frames = std::min(script_.framesOut, output.frameCapacity());
    for (uint32_t k = 0; k < frames; ++k) output.int16ChannelData()[0][k] = int16_t(k + 1);
    output.setFrameLength(frames);
    return ConverterOutputStatus::haveData;
  }

 private:
  const ConverterScript& script_;
  ConverterLog& log_;
};

const AudioStreamBasicDescription kFloatMono48000{
    48000, kAudioFormatLinearPCM, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked, 4, 1, 4, 1, 32, 0};

// One input list of float32 mono buffers; a buffer can be made null or given any byte size.
struct BufferSpec {
  uint32_t frames = 0;
  bool nullData = false;
  int64_t byteSize = -1;  // -1: frames * 4
};
class InputList {
 public:
  explicit InputList(const std::vector<BufferSpec>& specs)
      : storage_(audioBufferListSize(uint32_t(specs.size())) / sizeof(uint64_t) + 1), samples_(specs.size()) {
    list()->mNumberBuffers = uint32_t(specs.size());
    for (size_t i = 0; i < specs.size(); ++i) {
      samples_[i].assign(specs[i].frames + 2, 0.25f * float(i + 1));
      AudioBuffer& b = audioBufferAt(*list(), uint32_t(i));
      b.mNumberChannels = 1;
      b.mDataByteSize = specs[i].byteSize >= 0 ? uint32_t(specs[i].byteSize) : specs[i].frames * 4;
      b.mData = specs[i].nullData ? nullptr : samples_[i].data();
    }
  }
  AudioBufferList* list() { return reinterpret_cast<AudioBufferList*>(storage_.data()); }
  const void* data(size_t i) const { return samples_[i].data(); }

 private:
  std::vector<uint64_t> storage_;
  std::vector<std::vector<float>> samples_;
};

class CaptureCallbackTest : public testing::Test {
 protected:
  void SetUp() override {
    targetSampleRate = 16000;
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
    readFd_ = fds[0];
    writeFd_ = fds[1];
  }
  void TearDown() override {
    if (readFd_ >= 0) close(readFd_);
    if (writeFd_ >= 0) close(writeFd_);
    targetSampleRate = 16000;
  }

  // A conversion at rate whose converters follow script_; now_ is its clock, and every
  // reading of it is one measure() call.
  std::shared_ptr<Conversion> makeConversion(double rate = 48000,
                                             const AudioStreamBasicDescription& tap = kFloatMono48000) {
    Conversion::Platform platform;
    platform.makeConverter = [this](std::shared_ptr<const AudioFormat> from, std::shared_ptr<const AudioFormat> to) {
      return std::make_shared<ScriptedConverter>(std::move(from), std::move(to), script_, log_);
    };
    auto conversion = Conversion::make(tap, rate, [this] { ++clockReads_; return now_; }, platform);
    clockReads_ = 0;  // construction's reading is no call
    return conversion;
  }

  std::vector<uint8_t> written() {
    std::vector<uint8_t> out;
    uint8_t chunk[4096];
    for (ssize_t n; (n = read(readFd_, chunk, sizeof chunk)) > 0;) out.insert(out.end(), chunk, chunk + n);
    return out;
  }

  ConverterScript script_;
  ConverterLog log_;
  double now_ = 1700000000.0;
  int clockReads_ = 0;
  int readFd_ = -1;
  int writeFd_ = -1;
};

TEST_F(CaptureCallbackTest, WhichBufferIsMeasuredConvertedAndWritten) {
  struct Case {
    const char* name;
    std::vector<BufferSpec> buffers;
    ConverterScript script;
    int measures;
    int converts;
    size_t handedFrom;      // index of the buffer the converter must get (when converts)
    uint32_t handedFrames;
    std::vector<ConverterInputStatus> statuses;
    size_t bytesWritten;
  };
  using S = ConverterInputStatus;
  const Case cases[] = {
      {"one buffer", {{480}}, {}, 1, 1, 0, 480, {S::haveData}, 200},
      {"two buffers: only the last", {{256}, {480}}, {}, 1, 1, 1, 480, {S::haveData}, 200},
      {"no buffers", {}, {}, 0, 0, 0, 0, {}, 0},
      {"last buffer without data", {{480}, {480, true}}, {}, 0, 0, 0, 0, {}, 0},
      {"last buffer of 0 bytes", {{480}, {0}}, {}, 0, 0, 0, 0, {}, 0},
      {"bytes that are not whole frames: measured, not converted", {{480, false, 6}}, {}, 1, 0, 0, 0, {}, 0},
      {"a second request in one conversion gets nothing for now", {{480}}, {2, 100, false}, 1, 1, 0, 480,
       {S::haveData, S::noDataNow}, 200},
      {"a conversion error writes nothing", {{480}}, {1, 100, true}, 1, 1, 0, 480, {S::haveData}, 0},
      {"no frames produced writes nothing", {{480}}, {1, 0, false}, 1, 1, 0, 480, {S::haveData}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script_ = c.script;
    log_ = {};
    IOBlock block = makeCaptureCallback(makeConversion(), writeFd_, {});
    InputList input(c.buffers);
    block(nullptr, input.list(), nullptr, nullptr, nullptr);

    EXPECT_EQ(clockReads_, c.measures);
    EXPECT_EQ(log_.converts, c.converts);
    EXPECT_EQ(log_.statuses, c.statuses);
    if (c.converts > 0) {
      EXPECT_EQ(log_.handedData.front(), input.data(c.handedFrom));
      EXPECT_EQ(log_.handedFrames.front(), c.handedFrames);
      for (size_t i = 1; i < log_.handedData.size(); ++i) EXPECT_EQ(log_.handedData[i], nullptr);
    }
    const std::vector<uint8_t> bytes = written();
    ASSERT_EQ(bytes.size(), c.bytesWritten);
    // The samples come out as they were produced, native (little-endian) 16-bit.
    for (size_t k = 0; k < bytes.size() / 2; ++k) {
      int16_t sample;
      std::memcpy(&sample, &bytes[2 * k], 2);
      ASSERT_EQ(sample, int16_t(k + 1)) << k;
    }
  }
}

TEST_F(CaptureCallbackTest, AConversionErrorLosesOnlyThatBuffer) {
  IOBlock block = makeCaptureCallback(makeConversion(), writeFd_, {});
  InputList input(std::vector<BufferSpec>{{480}});
  script_.error = true;
  block(nullptr, input.list(), nullptr, nullptr, nullptr);
  EXPECT_TRUE(written().empty());
  script_.error = false;
  block(nullptr, input.list(), nullptr, nullptr, nullptr);
  EXPECT_EQ(written().size(), 2u * script_.framesOut);
}

TEST_F(CaptureCallbackTest, OutputCapacity) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    uint32_t frames;
    double outputRate, inputRate;
    std::optional<uint32_t> capacity;
  };
  const Case cases[] = {
      {480, 16000, 48000, 224},
      {512, 16000, 48000, 235},
      {1024, 16000, 44100, 436},
      {0, 16000, 48000, 64},
      {4294967231u, 16000, 16000, 4294967295u},  // the largest quotient that fits with the headroom
      {4294967232u, 16000, 16000, std::nullopt},
      {480, 1e300, 48000, std::nullopt},
      {480, 16000, 1e-300, std::nullopt},
      {480, inf, 48000, std::nullopt},
      {480, nan, 48000, std::nullopt},
      {480, 16000, nan, std::nullopt},
      {480, -16000, 48000, std::nullopt},
      {480, 16000, -48000, std::nullopt},
      {480, 16000, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outputCapacity(c.frames, c.outputRate, c.inputRate), c.capacity)
        << c.frames << " x " << c.outputRate << " / " << c.inputRate;
  }
}

TEST_F(CaptureCallbackTest, ACapacityThatCannotBeServedDropsTheBuffer) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    double inputRate;  // the rate of the input format the buffer is wrapped in
    double target;
    int converts = 0;
  };
  const Case cases[] = {
      {"control: ordinary rates are served", 48000, 16000, 1},
      {"huge output rate", 48000, 1e300},
      {"infinite output rate", 48000, std::numeric_limits<double>::infinity()},
      {"output rate NaN", 48000, nan},
      {"negative output rate", 48000, -16000},
      {"tiny input rate", 1e-300, 16000},
      {"input rate NaN", nan, 16000},
      {"negative input rate", -48000, 16000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_ = {};
    auto conversion = makeConversion();
    AudioStreamBasicDescription d = kFloatMono48000;
    d.mSampleRate = c.inputRate;
    conversion->inputFormat = std::make_shared<const AudioFormat>(d, CommonFormat::pcmFloat32);
    IOBlock block = makeCaptureCallback(conversion, writeFd_, {});
    targetSampleRate = c.target;
    InputList input(std::vector<BufferSpec>{{480}});
    block(nullptr, input.list(), nullptr, nullptr, nullptr);
    targetSampleRate = 16000;
    EXPECT_EQ(clockReads_, 1);
    EXPECT_EQ(log_.converts, c.converts);
    EXPECT_EQ(written().size(), c.converts ? 2u * script_.framesOut : 0u);
  }
}

TEST_F(CaptureCallbackTest, ACorrectionServesTheBufferOfTheCallThatConfirmedIt) {
  // Frames really arrive at 24000 per second while 48000 is assumed: 3000 frames every 1/8 s.
  // The output is not read here, so it goes where it never fills.
  auto conversion = makeConversion();
  const int sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(sink, 0);
  IOBlock block = makeCaptureCallback(conversion, sink, {});
  InputList input(std::vector<BufferSpec>{{3000}});
  testing::internal::CaptureStderr();
  for (int k = 0; k <= 53; ++k) {  // the call at 6.625 s confirms the second window
    now_ = 1700000000.0 + k * 0.125;
    block(nullptr, input.list(), nullptr, nullptr, nullptr);
  }
  const std::string events = testing::internal::GetCapturedStderr();
  EXPECT_THAT(events, testing::HasSubstr(R"("event":"rate-corrected")"));
  ASSERT_EQ(log_.capacities.size(), 54u);
  EXPECT_EQ(log_.capacities[52], 1000u + 64);  // 3000 frames at 48000
  EXPECT_EQ(log_.capacities[53], 2000u + 64);  // the same call: 3000 frames at 24000
  EXPECT_NE(log_.used[53], log_.used[52]);
  EXPECT_EQ(log_.used[53], conversion->converter.get());
  close(sink);
}

TEST_F(CaptureCallbackTest, AFailedWriteStopsTheCaptureWithZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::signal(SIGPIPE, SIG_IGN);
        SimulatedHardware hardware(Scenario{});
        auto capture = std::make_shared<SystemAudioTap>(hardware);
        IOBlock block = makeCaptureCallback(makeConversion(), writeFd_, capture);
        close(readFd_);
        InputList input(std::vector<BufferSpec>{{480}});
        block(nullptr, input.list(), nullptr, nullptr, nullptr);
        std::fprintf(stderr, "still running");
        std::exit(9);
      },
      testing::ExitedWithCode(0), "^$");
}

TEST_F(CaptureCallbackTest, AFailedWriteWithTheCaptureGoneIsIgnored) {
  std::signal(SIGPIPE, SIG_IGN);
  std::weak_ptr<SystemAudioTap> gone;
  {
    SimulatedHardware hardware(Scenario{});
    gone = std::make_shared<SystemAudioTap>(hardware);
  }
  IOBlock block = makeCaptureCallback(makeConversion(), writeFd_, gone);
  close(readFd_);
  readFd_ = -1;
  InputList input(std::vector<BufferSpec>{{480}});
  block(nullptr, input.list(), nullptr, nullptr, nullptr);
  block(nullptr, input.list(), nullptr, nullptr, nullptr);
  EXPECT_EQ(log_.converts, 2);
}

// The measurement runs on the time each buffer was made, when the hardware gives it: buffers
// delivered back to back after a pause (a backlog written as fast as the reader takes it) are
// no faster device, and silence the hardware made up is not measured at all.
TEST_F(CaptureCallbackTest, BuffersAreMeasuredOnTheirInputTime) {
  struct Case {
    const char* name;
    uint32_t flags;
    double inputSpacing;  // seconds between the input times of 480-frame buffers
    double correctedTo;   // 0: no correction
  };
  const Case cases[] = {
      {"a catch-up at 4x is measured at the device's rate", kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid,
       0.010, 0},
      {"a device at half the rate is still found", kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid, 0.020,
       24000},
      {"made-up silence is not measured", kAudioTimeStampSampleTimeValid, 0.020, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conversion = makeConversion();
    const int sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(sink, 0);
    IOBlock block = makeCaptureCallback(conversion, sink, {});
    InputList input(std::vector<BufferSpec>{{480}});
    for (int k = 0; k < 1500; ++k) {
      now_ = 1700000000.0 + k * 0.0025;  // delivered at four times the pace of 48000 Hz
      const AudioTimeStamp inputTime{double(k) * 480, uint64_t(5e9 + k * c.inputSpacing * 1e9), c.flags};
      block(nullptr, input.list(), &inputTime, nullptr, nullptr);
    }
    EXPECT_EQ(clockReads_, 0);
    EXPECT_EQ(conversion->inputFormat->sampleRate(), c.correctedTo != 0 ? c.correctedTo : 48000);
    close(sink);
  }
}

// A correction makes good what went out at the wrong ratio before it: the count of samples
// written matches the frames converted at the true rate, both ways.
TEST_F(CaptureCallbackTest, ACorrectionBringsTheCountBackToTheFramesConverted) {
  struct Case {
    double assumed;
    double truth;
  } cases[] = {{48000, 24000}, {24000, 48000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.assumed) + " assumed, " + std::to_string(c.truth) + " true");
    AudioStreamBasicDescription tap = kFloatMono48000;
    tap.mSampleRate = c.assumed;
    auto conversion = Conversion::make(tap, c.assumed, [this] { return now_; });
    ASSERT_TRUE(conversion);
    conversion->report = [](const Event&) {};
    FILE* file = tmpfile();
    ASSERT_NE(file, nullptr);
    IOBlock block = makeCaptureCallback(conversion, fileno(file), {});
    constexpr uint32_t kFrames = 480;
    InputList input(std::vector<BufferSpec>{{kFrames}});
    // Twenty seconds of frames: a correction at about 6.5 s that drops what went out too fast
    // has caught up well before the end.
    const int calls = int(20 * c.truth / kFrames);
    for (int k = 0; k < calls; ++k) {
      now_ = 1700000000.0 + k * kFrames / c.truth;
      block(nullptr, input.list(), nullptr, nullptr, nullptr);
    }
    ASSERT_EQ(conversion->inputFormat->sampleRate(), c.truth);
    fflush(file);
    ASSERT_EQ(fseek(file, 0, SEEK_END), 0);
    const double samples = double(ftell(file)) / 2;
    const double expected = double(calls) * kFrames * 16000 / c.truth;
    EXPECT_NEAR(samples, expected, 16000 * 0.02);  // the converter's own delay, no more
    fclose(file);
  }
}

}  // namespace
