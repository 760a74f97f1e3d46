// SystemAudioTap against the simulated hardware: what start() asks of the hardware and in which
// order, the descriptions it builds, and the once-only teardown of stop().
#include "capture/system_audio_tap.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "app/globals.h"
#include "app/options.h"
#include "platform/hardware/sim/simulated_hardware.h"

namespace {

struct Started {
  std::unique_ptr<SimulatedHardware> hardware;
  std::shared_ptr<SystemAudioTap> capture;
  std::string stderrText;
};

// The 36-character upper-case form of a version-4 UUID.
bool isUuidText(const std::string& text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = text[i];
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return text[14] == '4' && std::string("89AB").find(text[19]) != std::string::npos;
}

Started startOn(Scenario scenario) {
  Started s;
  s.hardware = std::make_unique<SimulatedHardware>(std::move(scenario));
  s.capture = std::make_shared<SystemAudioTap>(*s.hardware);
  testing::internal::CaptureStderr();
  s.capture->start();
  s.stderrText = testing::internal::GetCapturedStderr();
  return s;
}

// A file the call log of a death test's child goes to, read back by the parent.
class TempLog {
 public:
  TempLog() : fd_(mkstemp(path_)) { EXPECT_GE(fd_, 0); }
  ~TempLog() {
    close(fd_);
    unlink(path_);
  }
  int fd() const { return fd_; }
  std::vector<std::string> lines() const {
    std::ifstream in(path_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  char path_[40] = "/tmp/system_audio_tap_test.XXXXXX";
  int fd_;
};

class SystemAudioTapTest : public testing::Test {
 protected:
  void SetUp() override {
    targetSampleRate = 16000;
    setArguments({"audio-tap"});
  }
};

TEST_F(SystemAudioTapTest, StartBuildsTheCaptureInOrderAndWritesReady) {
  Started s = startOn(Scenario{});
  EXPECT_EQ(s.hardware->callLog(), (std::vector<std::string>{
                                       "getPropertyData object=1 selector=dOut status=0",
                                       "getPropertyData object=73 selector=uid_ status=0",
                                       "createProcessTap out=100 status=0",
                                       "createAggregateDevice out=101 status=0",
                                       "getPropertyData object=100 selector=tfmt status=0",
                                       "getPropertyData object=101 selector=nsrt status=0",
                                       "createIOProcIDWithBlock object=101 out=1 status=0",
                                       "deviceStart object=101 proc=1 status=0",
                                       "getPropertyDataSize object=101 selector=slay status=0",
                                       "getPropertyData object=101 selector=slay status=0",
                                   }));
  EXPECT_EQ(s.capture->outputDevice, 73u);
  EXPECT_EQ(s.capture->tapID, 100u);
  EXPECT_EQ(s.capture->aggregateDevice(), 101u);
  EXPECT_EQ(s.capture->captureQueue().label(), "zanfo.audio-tap");

  const nlohmann::json ready = nlohmann::json::parse(s.stderrText);
  EXPECT_EQ(ready, (nlohmann::json{{"event", "ready"},
                                   {"inputSampleRate", 48000.0},
                                   {"tapSampleRate", 48000.0},
                                   {"inputChannels", 1},
                                   {"aggregateInputBuffers", 1},
                                   {"outputSampleRate", 16000.0},
                                   {"outputDevice", "SimSpeakers"}}));
  for (const char* key : {"inputSampleRate", "tapSampleRate", "outputSampleRate"}) {
    EXPECT_TRUE(ready[key].is_number_float()) << key;
  }
  for (const char* key : {"inputChannels", "aggregateInputBuffers"}) EXPECT_TRUE(ready[key].is_number_integer()) << key;
}

TEST_F(SystemAudioTapTest, TheDescriptionsCarryFreshUuidsThatTieTheTapIn) {
  Scenario scenario;
  scenario.outputDevice.uid = "Desk \"Speakers\"";
  Started first = startOn(scenario);
  Started second = startOn(scenario);

  for (Started* s : {&first, &second}) {
    const TapDescription tap = *s->hardware->lastTapDescription();
    EXPECT_TRUE(tap.excludedProcesses.empty());
    EXPECT_TRUE(tap.mono);
    EXPECT_TRUE(tap.global);
    EXPECT_EQ(tap.muteBehavior, 0);
    EXPECT_TRUE(tap.isPrivate);

    const AggregateDeviceDescription aggregate = *s->hardware->lastAggregateDescription();
    EXPECT_EQ(aggregate.name, "ZANFO Tap");
    EXPECT_TRUE(isUuidText(aggregate.uid)) << aggregate.uid;
    EXPECT_NE(aggregate.uid, tap.uuid.text());
    EXPECT_EQ(aggregate.master, scenario.outputDevice.uid);
    EXPECT_TRUE(aggregate.isPrivate);
    EXPECT_FALSE(aggregate.stacked);
    EXPECT_TRUE(aggregate.tapAutoStart);
    ASSERT_EQ(aggregate.subdevices.size(), 1u);
    EXPECT_EQ(aggregate.subdevices[0].uid, scenario.outputDevice.uid);
    ASSERT_EQ(aggregate.taps.size(), 1u);
    EXPECT_TRUE(aggregate.taps[0].drift);
    EXPECT_EQ(aggregate.taps[0].uid, tap.uuid.text());
    EXPECT_TRUE(isUuidText(aggregate.taps[0].uid)) << aggregate.taps[0].uid;
  }
  EXPECT_NE(first.hardware->lastAggregateDescription()->uid, second.hardware->lastAggregateDescription()->uid);
  EXPECT_NE(first.hardware->lastTapDescription()->uuid, second.hardware->lastTapDescription()->uuid);
}

// Two contexts stop at once: the teardown runs once, in reverse order of creation. The loser
// ends the process without waiting, so the log may stop early, but never repeats a call.
TEST_F(SystemAudioTapTest, ConcurrentStopsTearDownOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempLog log;
  EXPECT_EXIT(
      {
        Started s = startOn(Scenario{});
        s.hardware->appendCallLogTo(log.fd());
        std::thread other([&] { s.capture->stop(3); });
        s.capture->stop(0);
      },
      [](int status) { return WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 3); }, "");
  const std::vector<std::string> teardown = {
      "deviceStop object=101 proc=1 status=0",
      "destroyIOProcID object=101 proc=1 status=0",
      "destroyAggregateDevice object=101 status=0",
      "destroyProcessTap object=100 status=0",
  };
  const std::vector<std::string> lines = log.lines();
  ASSERT_LE(lines.size(), teardown.size());
  EXPECT_EQ(lines, std::vector<std::string>(teardown.begin(), teardown.begin() + long(lines.size())));
}

TEST_F(SystemAudioTapTest, StopBeforeStartMakesNoHardwareCall) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempLog log;
  EXPECT_EXIT(
      {
        SimulatedHardware hardware(Scenario{});
        hardware.appendCallLogTo(log.fd());
        std::make_shared<SystemAudioTap>(hardware)->stop(0);
      },
      testing::ExitedWithCode(0), "");
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
