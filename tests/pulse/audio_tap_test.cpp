// build/audio-tap against a private PulseAudio server, run as a supervisor runs it.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/hardware/core_audio_types.h"
#include "support/child_process.h"
#include "support/pulse_server.h"
#include "support/signal_analysis.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

nlohmann::json parse(const std::string& line) { return nlohmann::json::parse(line, nullptr, false); }

ChildProcess::LinePredicate isDeviceChanged() { return lineHasEvent("device-changed"); }

// A number field of /proc/<pid>/status, in kB ("VmHWM:", "SigCgt:" is hex and read apart).
long statusKilobytes(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + field.size());
  }
  return -1;
}

bool catchesSignal(pid_t pid, int sig) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigCgt:", 0) == 0) {
      unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      return (mask >> (sig - 1)) & 1u;
    }
  }
  return false;
}

class AudioTapTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.started()) << server.failure(); }

  std::unique_ptr<ChildProcess> startTap(std::vector<std::string> arguments = {}) {
    arguments.insert(arguments.begin(), AUDIO_TAP_PATH);
    ChildOptions options;
    options.environment = server.clientEnvironment();
    auto child = std::make_unique<ChildProcess>(arguments, options);
    auto ready = child->waitForLine(lineHasEvent("ready"));
    EXPECT_TRUE(ready) << child->stderrText() << server.log();
    if (ready) readyLine = *ready;
    return child;
  }

  // Every stream of ours has left the server.
  bool noStreamLeft() {
    return waitFor([&] { return server.sourceOutputs().empty(); });
  }

  PrivatePulseServer server;
  std::string readyLine;
};

TEST_F(AudioTapTest, ReadyNamesTheSinkAndItsRates) {
  auto tap = startTap();
  nlohmann::json ready = parse(readyLine);
  EXPECT_EQ(ready["outputDevice"], "private_null");
  EXPECT_EQ(ready["tapSampleRate"], 48000.0);
  EXPECT_EQ(ready["inputSampleRate"], 48000.0);
  EXPECT_EQ(ready["outputSampleRate"], 16000.0);
  EXPECT_EQ(ready["inputChannels"], 1);
  EXPECT_EQ(ready["aggregateInputBuffers"], 1);
  // One record stream, on the sink's monitor.
  EXPECT_EQ(server.sourceOutputs().size(), 1u);
}

class PlayedTone : public AudioTapTest, public testing::WithParamInterface<double> {};

TEST_P(PlayedTone, ComesOutAtItsFrequencyAndLevelWithoutAGapOrRepeat) {
  const double rate = GetParam();
  auto tap = rate == 16000 ? startTap() : startTap({"--sample-rate", std::to_string(int(rate))});
  ASSERT_TRUE(tap->waitForStdoutBytes(3200));
  auto player = server.play(server.makeTone("a440", 440, 0.5, 6));
  ASSERT_EQ(player->waitExit(), ExitResult::exited(0)) << player->stderrText();
  // The end of the tone has reached us once another half second has.
  ASSERT_TRUE(tap->waitForStdoutBytes(tap->stdoutSize() + size_t(rate)));
  tap->closeStdin();
  EXPECT_EQ(tap->waitExit(), ExitResult::exited(0)) << tap->stderrText();

  std::vector<int16_t> samples = samplesFromBytes(tap->stdoutBytes());
  auto first = std::find_if(samples.begin(), samples.end(), [](int16_t s) { return std::abs(s) > 300; });
  size_t start = size_t(first - samples.begin()) + size_t(rate * 0.2);
  ASSERT_GE(samples.size(), start + size_t(rate * 5)) << samples.size() << " samples";
  std::span<const int16_t> tone = std::span<const int16_t>(samples).subspan(start, size_t(rate * 5));
  EXPECT_NEAR(dominantFrequency(tone, rate), 440, 0.5);
  EXPECT_NEAR(rmsDbfs(tone), 20 * std::log10(0.5) - 3.01, 0.5);
  PhaseContinuity continuity = checkPhaseContinuity(tone, rate);
  EXPECT_TRUE(continuity.continuous) << "phase error " << continuity.worstPhaseError << " at sample "
                                     << continuity.worstBlockStart << ", residual " << continuity.worstResidual;
}

INSTANTIATE_TEST_SUITE_P(, PlayedTone, testing::Values(16000.0, 44100.0),
                         [](const testing::TestParamInfo<double>& info) { return std::to_string(int(info.param)); });

struct RouteChange {
  const char* name;
  std::function<void(PrivatePulseServer&)> change;
  const char* reason;
};

class RouteChanges : public AudioTapTest, public testing::WithParamInterface<RouteChange> {};

TEST_P(RouteChanges, EndTheCaptureWithTheirReasonAndStatus3) {
  auto tap = startTap();
  ASSERT_TRUE(tap->waitForStdoutBytes(3200));
  GetParam().change(server);
  auto changed = tap->waitForLine(isDeviceChanged());
  ASSERT_TRUE(changed) << tap->stderrText();
  EXPECT_EQ(parse(*changed)["reason"], GetParam().reason);
  EXPECT_EQ(tap->waitExit(), ExitResult::exited(3)) << tap->stderrText();
  EXPECT_EQ(tap->lines().back(), *changed);
}

INSTANTIATE_TEST_SUITE_P(
    , RouteChanges,
    testing::Values(RouteChange{"default_sink_switched",
                                [](PrivatePulseServer& server) {
                                  ASSERT_NE(server.loadNullSink("second_sink", 48000), "");
                                  ASSERT_TRUE(server.pactl({"set-default-sink", "second_sink"}).ok());
                                },
                                "default output"},
                    RouteChange{"sink_removed",
                                [](PrivatePulseServer& server) {
                                  std::string module = server.sinkModule();
                                  ASSERT_NE(module, "");
                                  ASSERT_TRUE(server.pactl({"unload-module", module}).ok());
                                },
                                "device gone"},
                    RouteChange{"server_killed", [](PrivatePulseServer& server) { ASSERT_TRUE(server.kill()); },
                                "device gone"}),
    [](const testing::TestParamInfo<RouteChange>& info) { return std::string(info.param.name); });

struct Ending {
  const char* name;
  std::function<void(ChildProcess&)> end;
  const char* lastLine;  // nullptr: no line after "ready"
};

class Endings : public AudioTapTest, public testing::WithParamInterface<Ending> {};

TEST_P(Endings, EndWithStatus0AndLeaveNoStreamOnTheServer) {
  auto tap = startTap();
  ASSERT_TRUE(tap->waitForStdoutBytes(3200));
  ASSERT_EQ(server.sourceOutputs().size(), 1u);
  GetParam().end(*tap);
  EXPECT_EQ(tap->waitExit(), ExitResult::exited(0)) << tap->stderrText();
  std::vector<std::string> lines = tap->lines();
  ASSERT_FALSE(lines.empty());
  if (GetParam().lastLine != nullptr) {
    EXPECT_EQ(lines.back(), GetParam().lastLine);
  } else {
    EXPECT_EQ(lines.back(), readyLine);
  }
  EXPECT_TRUE(noStreamLeft());
}

INSTANTIATE_TEST_SUITE_P(
    , Endings,
    testing::Values(Ending{"stdin_closed", [](ChildProcess& tap) { tap.closeStdin(); },
                           R"({"event":"stopped","reason":"stdin closed"})"},
                    Ending{"sigterm",
                           [](ChildProcess& tap) {
                             ASSERT_TRUE(waitFor([&] { return catchesSignal(tap.pid(), SIGTERM); }));
                             tap.sendSignal(SIGTERM);
                           },
                           R"({"event":"stopped"})"},
                    Ending{"stdout_closed", [](ChildProcess& tap) { tap.closeStdout(); }, nullptr}),
    [](const testing::TestParamInfo<Ending>& info) { return std::string(info.param.name); });

TEST_F(AudioTapTest, AStalledReaderKeepsMemoryBoundedAndTheSampleCountTrue) {
  auto tap = startTap();
  // The time line starts with the first audio: an idle sink may take a moment to deliver it.
  ASSERT_TRUE(tap->waitForStdoutBytes(3200));
  const auto firstAudioAt = Clock::now();
  const double firstBytes = double(tap->stdoutSize());
  tap->stallStdout();
  // Twenty seconds of stall, the peak resident memory looked at as they pass.
  const long boundKilobytes = 64 * 1024;
  const auto stallEnds = Clock::now() + std::chrono::seconds(20);
  long peak = 0;
  waitFor(
      [&] {
        peak = std::max(peak, statusKilobytes(tap->pid(), "VmHWM:"));
        return Clock::now() >= stallEnds || peak >= boundKilobytes;
      },
      std::chrono::seconds(40));
  EXPECT_LT(peak, boundKilobytes) << "peak resident memory, kB";
  EXPECT_GT(peak, 0);

  // Once the reader is back, capture goes on and what was dropped comes back as silence: the
  // byte count catches up with the time that has passed (two bytes a sample, 16000 a second).
  tap->resumeStdout();
  auto expectedBytes = [&] {
    return firstBytes + std::chrono::duration<double>(Clock::now() - firstAudioAt).count() * 32000;
  };
  EXPECT_TRUE(waitFor([&] { return double(tap->stdoutSize()) >= expectedBytes() - 32000; }))
      << tap->stdoutSize() << " bytes, " << expectedBytes() << " expected";
  EXPECT_LE(double(tap->stdoutSize()), expectedBytes() + 32000);
  tap->closeStdin();
  EXPECT_EQ(tap->waitExit(), ExitResult::exited(0)) << tap->stderrText();
  for (const std::string& line : tap->lines()) EXPECT_EQ(line.find("rate-corrected"), std::string::npos) << line;
}

struct NoServer {
  const char* name;
  std::function<std::string(const std::string& folder)> address;
};

class WithoutAServer : public testing::TestWithParam<NoServer> {};

TEST_P(WithoutAServer, SetupFailsWithStopAndStatus2) {
  char pattern[] = "/tmp/audio-tap-noserver.XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  std::string folder = pattern;
  ChildOptions options;
  options.environment = {{"PULSE_SERVER", GetParam().address(folder)}, {"PULSE_COOKIE", folder + "/cookie"}};
  ChildProcess tap({AUDIO_TAP_PATH}, options);
  EXPECT_EQ(tap.waitExit(), ExitResult::exited(2));
  std::vector<std::string> lines = tap.lines();
  ASSERT_EQ(lines.size(), 1u) << tap.stderrText();
  nlohmann::json error = parse(lines[0]);
  EXPECT_EQ(error["event"], "error");
  EXPECT_EQ(error["message"], "Could not read default output device");
  EXPECT_EQ(error["status"], int64_t(int32_t(fourCC("stop"))));
  EXPECT_TRUE(tap.stdoutBytes().empty());
  std::filesystem::remove_all(folder);
}

INSTANTIATE_TEST_SUITE_P(
    , WithoutAServer,
    testing::Values(NoServer{"no_socket", [](const std::string& folder) { return "unix:" + folder + "/none"; }},
                    NoServer{"socket_that_never_answers",
                             silentServerAddress}),
    [](const testing::TestParamInfo<NoServer>& info) { return std::string(info.param.name); });

}  // namespace
