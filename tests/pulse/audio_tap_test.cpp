// build/audio-tap against a private PulseAudio server, run as a supervisor runs it.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <tuple>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/hardware/core_audio_types.h"
#include "platform/hardware/pulse/pulse_hardware.h"
#include "platform/hardware/pulse/record_stream.h"
#include "timed_player.h"
#include "support/child_process.h"
#include "support/pulse_server.h"
#include "support/seam_witness.h"
#include "support/signal_analysis.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The silence backstop: a capture that delivered audio and then gets nothing this long ends.
constexpr double kStallBackstopSeconds = RecordStream::kStallTicks * RecordStream::kTickMilliseconds / 1000.0;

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

  // The player's stream, once it plays on the server (its sink input's index).
  std::optional<uint32_t> waitUntilPlaying(const ChildProcess& player) {
    std::optional<uint32_t> index;
    waitFor([&] {
      for (const SinkInput& input : sinkInputsOn(server)) {
        if (input.pid == player.pid()) index = input.index;
      }
      return index.has_value();
    });
    return index;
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

// With no backend named, audio-tap picks the protocol: PipeWire's own where a PipeWire server
// answers and has a default output, else the pulse protocol. A PipeWire server that plays no
// audio, as desktops run one for video beside PulseAudio, leaves the capture to PulseAudio.
TEST_F(AudioTapTest, WithNoBackendNamedTheServerThatPlaysTheAudioIsChosen) {
  if (nativePipeWire()) GTEST_SKIP() << "the same as on PipeWire's pulse server: no backend is named";
  ChildOptions options;
  options.environment = server.clientEnvironment();
  options.environment["AUDIO_TAP_BACKEND"] = "";
  std::unique_ptr<ChildProcess> videoOnly;  // on PulseAudio: a PipeWire graph with no output
  const std::string runtime = server.folder() + "/video-only";
  if (!onPipeWire()) {
    std::filesystem::create_directories(runtime);
    videoOnly = std::make_unique<ChildProcess>(
        std::vector<std::string>{findProgram("pipewire")},
        ChildOptions{.environment = {{"XDG_RUNTIME_DIR", runtime}, {"PIPEWIRE_RUNTIME_DIR", runtime},
                                     {"HOME", runtime}, {"XDG_CONFIG_HOME", runtime + "/config"},
                                     {"XDG_STATE_HOME", runtime + "/state"}}});
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(runtime + "/pipewire-0"); }))
        << videoOnly->stderrText();
    options.environment["PIPEWIRE_RUNTIME_DIR"] = runtime;
  }
  ChildProcess tap({AUDIO_TAP_PATH}, options);
  ASSERT_TRUE(tap.waitForLine(lineHasEvent("ready"))) << tap.stderrText();
  EXPECT_EQ(parse(tap.lines().front())["outputDevice"], "private_null");
  // Ready once the capture runs: a record stream of the pulse protocol by then, or none (the
  // capture node of PipeWire's own protocol is not one).
  EXPECT_EQ(server.sourceOutputs().size(), onPipeWire() ? 0u : 1u);
  ASSERT_TRUE(tap.waitForStdoutBytes(3200));
  tap.closeStdin();
  EXPECT_EQ(tap.waitExit(), ExitResult::exited(0)) << tap.stderrText();
}

class PlayedTone : public AudioTapTest, public testing::WithParamInterface<double> {};

TEST_P(PlayedTone, ComesOutAtItsFrequencyAndLevelWithoutAGapOrRepeat) {
  const double rate = GetParam();
  auto tap = rate == 16000 ? startTap() : startTap({"--sample-rate", std::to_string(int(rate))});
  const Clock::time_point readyAt = Clock::now();
  ASSERT_TRUE(tap->waitForStdoutBytes(3200));
  auto player = server.play(server.makeTone("a440", 440, 0.5, 6));
  // A second client hears the player's stream alone: a seam it hears too is the server's.
  const std::optional<uint32_t> playerInput = waitUntilPlaying(*player);
  ASSERT_TRUE(playerInput);
  SeamWitness witness(server, *playerInput);
  ASSERT_EQ(player->waitExit(), ExitResult::exited(0)) << player->stderrText();
  // The end of the tone has reached us once another half second has.
  ASSERT_TRUE(tap->waitForStdoutBytes(tap->stdoutSize() + size_t(rate)));
  tap->closeStdin();
  EXPECT_EQ(tap->waitExit(), ExitResult::exited(0)) << tap->stderrText();

  std::vector<int16_t> samples = samplesFromBytes(tap->stdoutBytes());
  auto first = std::find_if(samples.begin(), samples.end(), [](int16_t s) { return std::abs(s) > 300; });
  // From 0.4 s after the tone's onset, when the witness hears it too.
  size_t start = size_t(first - samples.begin()) + size_t(rate * 0.4);
  ASSERT_GE(samples.size(), start + size_t(rate * 5)) << samples.size() << " samples";
  std::span<const int16_t> tone = std::span<const int16_t>(samples).subspan(start, size_t(rate * 5));
  EXPECT_NEAR(dominantFrequency(tone, rate), 440, 0.5);
  EXPECT_NEAR(rmsDbfs(tone), 20 * std::log10(0.5) - 3.01, 0.5);
  expectNoSeamOfTheCaptures("a tone at " + std::to_string(int(rate)) + " Hz", tone, rate,
                            readyAt + std::chrono::microseconds(int64_t(double(start) / rate * 1e6)), 440, witness);
  if (HasFailure()) std::printf("%s", tap->stderrText().c_str());
}

INSTANTIATE_TEST_SUITE_P(, PlayedTone, testing::Values(16000.0, 44100.0),
                         [](const testing::TestParamInfo<double>& info) { return std::to_string(int(info.param)); });

struct Level {
  const char* name;
  double amplitude;  // peak, fraction of full scale
  PrivatePulseServer::Channels channels;
  double expectedDbfs;  // the sine's peak level in the capture
  bool surroundOnly = false;  // played on the surround outputs only
};
// Failures name the case, not its bytes.
void PrintTo(const Level& level, std::ostream* out) { *out << level.name; }

// The default output: the fixture's stereo null sink, or one with another layout.
struct Output {
  const char* name;
  const char* channelMap;  // "": the stereo sink
  const char* format;
};
void PrintTo(const Output& output, std::ostream* out) { *out << output.name; }

class Levels : public AudioTapTest, public testing::WithParamInterface<std::tuple<Output, Level>> {};

// Each app comes out at the average of its own channels on every server, whatever the
// output's layout: full-scale stereo never clips, a sound in one channel of two comes out
// 6.02 dB lower, and on a surround output neither the server's upmix (an LFE or a rear left
// silent, a centre made of both) nor its downmix changes the app's level.
TEST_P(Levels, AreTheAverageOfTheAppsOwnChannels) {
  const auto& [output, level] = GetParam();
  if (level.surroundOnly && *output.channelMap == '\0') GTEST_SKIP() << "a surround app on a surround output";
  if (*output.channelMap != '\0') {
    ASSERT_NE(server.loadNullSink("surround", 48000, output.channelMap, output.format), "");
    ASSERT_TRUE(server.pactl({"set-default-sink", "surround"}).ok());
    ASSERT_TRUE(waitFor([&] { return server.pactl({"get-default-sink"}).output.rfind("surround", 0) == 0; }));
  }
  auto tap = startTap();
  ASSERT_TRUE(tap->waitForStdoutBytes(3200));
  auto player = server.play(server.makeTone("tone", 1000, level.amplitude, 3, level.channels));
  ASSERT_EQ(player->waitExit(), ExitResult::exited(0)) << player->stderrText();
  ASSERT_TRUE(tap->waitForStdoutBytes(tap->stdoutSize() + 16000));
  tap->closeStdin();
  EXPECT_EQ(tap->waitExit(), ExitResult::exited(0)) << tap->stderrText();

  std::vector<int16_t> samples = samplesFromBytes(tap->stdoutBytes());
  auto first = std::find_if(samples.begin(), samples.end(), [](int16_t s) { return std::abs(s) > 300; });
  const size_t start = size_t(first - samples.begin()) + 3200;
  ASSERT_GE(samples.size(), start + 32000) << samples.size() << " samples";
  std::span<const int16_t> tone = std::span<const int16_t>(samples).subspan(start, 32000);
  const double measured = rmsDbfs(tone) + 3.0103;
  std::printf("[ level    ] %s %s output, %s: %.2f dBFS\n", serverKind().c_str(), output.name, level.name, measured);
  EXPECT_NEAR(measured, level.expectedDbfs, *output.channelMap == '\0' ? 0.1 : 0.5);
  // Clipping is judged on the steady tone. Its onset may be cut: PulseAudio rewinds the sink
  // to start a new stream at once, and the monitor has already sent the silence it replaces,
  // so the tone can begin mid-cycle, and the converter's overshoot at that step may touch
  // full scale in a single sample.
  EXPECT_EQ(std::count_if(tone.begin(), tone.end(), [](int16_t s) { return s == 32767 || s == -32768; }), 0)
      << "clipped samples";
}

INSTANTIATE_TEST_SUITE_P(
    , Levels,
    testing::Combine(
        testing::Values(Output{"stereo", "", ""},
                        Output{"surround51", "front-left,front-right,rear-left,rear-right,front-center,lfe", "float32le"},
                        Output{"surround71",
                               "front-left,front-right,rear-left,rear-right,front-center,lfe,side-left,side-right",
                               "s16le"}),
        testing::Values(
            Level{"stereo_at_minus_1_dBFS", std::pow(10.0, -1 / 20.0), PrivatePulseServer::Channels::both, -1.0},
            Level{"left_only_at_minus_6_dBFS", std::pow(10.0, -6 / 20.0), PrivatePulseServer::Channels::leftOnly,
                  -12.0206},
            Level{"mono_file_at_minus_6_dBFS", std::pow(10.0, -6 / 20.0), PrivatePulseServer::Channels::mono, -6.0},
            Level{"surround_at_minus_12_dBFS", std::pow(10.0, -12 / 20.0), PrivatePulseServer::Channels::surround51,
                  -12.0, true})),
    [](const testing::TestParamInfo<std::tuple<Output, Level>>& info) {
      return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

// Sample n of standard output is what played at the time of "ready" + n / rate, from the very
// start, while a player with the server's default (long) buffering keeps the sink busy.
TEST_F(AudioTapTest, SampleNIsWhatPlayedNOverTheRateAfterReady) {
  ::setenv("PULSE_COOKIE", server.clientEnvironment()["PULSE_COOKIE"].c_str(), 1);
  auto busy = server.play(server.makeTone("quiet", 1000, 0.0, 20));
  ASSERT_TRUE(waitFor([&] { return server.pactl({"list", "short", "sink-inputs"}).output.find('\t') != std::string::npos; }));
  TimedPlayer player(server.serverString(), server.rate());
  ASSERT_TRUE(player.connected()) << player.failure();

  auto tap = startTap();
  const auto ready = Clock::now();
  auto heard = player.playClick(ready + milliseconds(1500));
  ASSERT_TRUE(heard) << player.failure();

  auto countAt = [&](double seconds) {
    const auto when = ready + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    waitFor([&] { return Clock::now() >= when; }, milliseconds(20000));
    const double count = double(tap->stdoutSize()) / 2;
    const double elapsed = std::chrono::duration<double>(Clock::now() - ready).count();
    return count / 16000.0 - elapsed;
  };
  const double at3 = countAt(3), at8 = countAt(8);
  tap->closeStdin();
  EXPECT_EQ(tap->waitExit(), ExitResult::exited(0)) << tap->stderrText();

  std::vector<int16_t> samples = samplesFromBytes(tap->stdoutBytes());
  auto click = std::find_if(samples.begin(), samples.end(), [](int16_t s) { return std::abs(s) > 8000; });
  ASSERT_NE(click, samples.end()) << "no click in " << samples.size() << " samples";
  const double foundAt = double(click - samples.begin()) / 16000.0;
  const double playedAt = std::chrono::duration<double>(*heard - ready).count();
  std::printf("[ timeline ] click played %.3f s after ready, found at %.3f s; count - elapsed %.3f s at 3 s, "
              "%.3f s at 8 s\n", playedAt, foundAt, at3, at8);
  EXPECT_NEAR(foundAt, playedAt, 0.05);
  // A count read at an instant is also short by what is still on its way: the mix's delay
  // behind the clock, up to one fragment (PulseAudio's, or PipeWire's 1024-frame quantum,
  // 21.3 ms) and the pipe. So count - elapsed lies between -(50 ms + that) and +50 ms.
  const double fragment = onPipeWire() ? 1024.0 / 48000 : PulseHardware::kPulseAudioFragmentMilliseconds / 1000.0;
  const double inFlight = fragment + 0.004 + PulseHardware::kMixDelayMilliseconds / 1000.0;
  for (double at : {at3, at8}) {
    EXPECT_LE(at, 0.05);
    EXPECT_GE(at, -0.05 - inFlight);
  }
}

// PipeWire can run its whole graph at another rate than the sink states; it resamples for
// the stream, so the capture carries on with the tone at its pitch and the count on time.
TEST_F(AudioTapTest, AForcedGraphRateLeavesTheCaptureTrue) {
  if (!onPipeWire()) GTEST_SKIP() << "a PipeWire graph setting";
  auto tap = startTap();
  const auto ready = Clock::now();
  ASSERT_TRUE(tap->waitForStdoutBytes(3200));
  ASSERT_TRUE(server.pipewireTool({"pw-metadata", "-n", "settings", "0", "clock.force-rate", "44100"}).ok());
  auto player = server.play(server.makeTone("a440", 440, 0.5, 4));
  ASSERT_EQ(player->waitExit(), ExitResult::exited(0)) << player->stderrText();
  ASSERT_TRUE(tap->waitForStdoutBytes(tap->stdoutSize() + 16000));
  const double behind = std::chrono::duration<double>(Clock::now() - ready).count() - double(tap->stdoutSize()) / 32000;
  tap->closeStdin();
  EXPECT_EQ(tap->waitExit(), ExitResult::exited(0)) << tap->stderrText();
  EXPECT_LT(std::fabs(behind), 0.1) << "seconds behind the time since ready";
  std::vector<int16_t> samples = samplesFromBytes(tap->stdoutBytes());
  auto first = std::find_if(samples.begin(), samples.end(), [](int16_t s) { return std::abs(s) > 300; });
  const size_t start = size_t(first - samples.begin()) + 3200;
  ASSERT_GE(samples.size(), start + 48000);
  EXPECT_NEAR(dominantFrequency(std::span<const int16_t>(samples).subspan(start, 48000), 16000), 440, 0.5);
  for (const std::string& line : tap->lines()) EXPECT_EQ(line.find("device-changed"), std::string::npos) << line;
}

// A process stopped for longer than the silence backstop (a suspended laptop, a debugger)
// carries on when it is continued: its own pause is not taken for the stream's. The stop is
// also longer than PipeWire keeps for a stream that is not read: what the server dropped
// comes out as silence, so the count still follows time.
TEST_F(AudioTapTest, AStoppedProcessCarriesOnAndItsCountFollowsTime) {
  auto tap = startTap();
  const auto ready = Clock::now();
  ASSERT_TRUE(tap->waitForStdoutBytes(3200));
  tap->sendSignal(SIGSTOP);
  const auto stoppedUntil = Clock::now() + milliseconds(12000);
  waitFor([&] { return Clock::now() >= stoppedUntil; }, milliseconds(20000));
  tap->sendSignal(SIGCONT);
  auto behind = [&] {
    return std::chrono::duration<double>(Clock::now() - ready).count() - double(tap->stdoutSize()) / 32000.0;
  };
  EXPECT_TRUE(waitFor([&] { return behind() < 0.5; })) << behind() << " s behind";
  // Two more backstop spans: the capture goes on.
  const auto until = Clock::now() + milliseconds(int(kStallBackstopSeconds * 2000));
  waitFor([&] { return Clock::now() >= until || tap->waitExit(milliseconds(0)).has_value(); }, milliseconds(20000));
  EXPECT_LT(std::fabs(behind()), 0.5);
  tap->closeStdin();
  EXPECT_EQ(tap->waitExit(), ExitResult::exited(0)) << tap->stderrText();
  for (const std::string& line : tap->lines()) {
    EXPECT_EQ(line.find("rate-corrected"), std::string::npos) << line;
    EXPECT_EQ(line.find("device-changed"), std::string::npos) << line;
  }
}

// Time since ready less the time the samples cover, at 48000 Hz, less what the mix holds back
// by design (it goes out that far behind the clock).
double secondsBehind(ChildProcess& tap, Clock::time_point ready) {
  return std::chrono::duration<double>(Clock::now() - ready).count() - double(tap.stdoutSize()) / 96000.0 -
         PulseHardware::kMixDelayMilliseconds / 1000.0;
}

// Stopped for half a minute, then read at about four times real time: the backlog (what the
// server kept, the silence for what it dropped, what came since) goes out as fast as the reader
// takes it. That pace is the reader's, not the device's: no correction, and once the reader
// keeps up, the count is the time since "ready".
TEST_F(AudioTapTest, ACatchUpAfterAPauseIsNoFasterDeviceAndEndsOnTime) {
  auto player = server.play(server.makeTone("a440", 440, 0.5, 90));
  auto tap = startTap({"--sample-rate", "48000"});
  const auto ready = Clock::now();
  ASSERT_TRUE(tap->waitForStdoutBytes(3 * 96000));
  tap->sendSignal(SIGSTOP);
  const auto stoppedUntil = Clock::now() + milliseconds(30000);
  waitFor([&] { return Clock::now() >= stoppedUntil; }, milliseconds(40000));
  tap->paceStdout(4096, milliseconds(10));
  tap->sendSignal(SIGCONT);
  // What the server dropped is known (and owed as silence) after a few ticks of the capture's
  // timing checks, well within 3 s; PipeWire keeps nothing for a stopped client, so the reader
  // may keep up at first, before that silence comes.
  const auto owedKnown = Clock::now() + milliseconds(3000);
  ASSERT_TRUE(waitFor([&] { return Clock::now() >= owedKnown && tap->stdoutKeepingUp(); }, milliseconds(40000)))
      << secondsBehind(*tap, ready) << " s behind";
  const double behind = secondsBehind(*tap, ready);
  std::printf("caught up: count %+.3f s against the time since ready\n", -behind);
  EXPECT_LT(std::fabs(behind), 0.1);
  tap->closeStdin();
  EXPECT_EQ(tap->waitExit(), ExitResult::exited(0)) << tap->stderrText();
  for (const std::string& line : tap->lines()) {
    EXPECT_EQ(line.find("rate-corrected"), std::string::npos) << line;
    EXPECT_EQ(line.find("device-changed"), std::string::npos) << line;
  }
}

struct CatchUpEnding {
  const char* name;
  std::function<void(ChildProcess&)> end;
  const char* lastLine;
};
void PrintTo(const CatchUpEnding& ending, std::ostream* out) { *out << ending.name; }

class CatchUpEndings : public AudioTapTest, public testing::WithParamInterface<CatchUpEnding> {};

// The worst moment to be told to stop: a backlog is being written after a pause and the reader
// has just stopped reading, so a write waits for good. The capture still ends at once.
TEST_P(CatchUpEndings, EndPromptlyWhileABacklogWaitsForAReaderThatStopped) {
  auto player = server.play(server.makeTone("a440", 440, 0.5, 60));
  auto tap = startTap({"--sample-rate", "48000"});
  ASSERT_TRUE(tap->waitForStdoutBytes(3 * 96000));
  ASSERT_TRUE(waitFor([&] { return catchesSignal(tap->pid(), SIGTERM); }));
  tap->sendSignal(SIGSTOP);
  const auto stoppedUntil = Clock::now() + milliseconds(15000);
  waitFor([&] { return Clock::now() >= stoppedUntil; }, milliseconds(20000));
  tap->paceStdout(4096, milliseconds(10));
  const size_t before = tap->stdoutSize();
  tap->sendSignal(SIGCONT);
  ASSERT_TRUE(tap->waitForStdoutBytes(before + 4 * 96000));  // the catch-up flows
  tap->stallStdout();
  // Pipe buffers go by pages: a full pipe may hold up to a page or so less than its capacity.
  ASSERT_TRUE(tap->waitUntilStdoutPipeFull(8192));
  const auto asked = Clock::now();
  GetParam().end(*tap);
  const auto exit = tap->waitExit(milliseconds(5000));
  const double took = std::chrono::duration<double>(Clock::now() - asked).count();
  std::printf("%s to exit: %.3f s\n", GetParam().name, took);
  EXPECT_EQ(exit, ExitResult::exited(0)) << tap->stderrText();
  ASSERT_TRUE(exit);
  EXPECT_EQ(tap->lines().back(), GetParam().lastLine);
  EXPECT_TRUE(noStreamLeft());
}

INSTANTIATE_TEST_SUITE_P(
    , CatchUpEndings,
    testing::Values(CatchUpEnding{"sigterm", [](ChildProcess& tap) { tap.sendSignal(SIGTERM); }, R"({"event":"stopped"})"},
                    CatchUpEnding{"stdin_closed", [](ChildProcess& tap) { tap.closeStdin(); },
                                  R"({"event":"stopped","reason":"stdin closed"})"}),
    [](const testing::TestParamInfo<CatchUpEnding>& info) { return std::string(info.param.name); });

// An ending writes the silence the timeline still owes, here before any audio has come (a
// server that takes its time with the first fragment), so that a supervisor that pads the time
// between one capture and the next keeps its count. (What is owed goes out as far as the pipe
// has room at once, 64 kB by default: two seconds at the default rate.)
TEST_F(AudioTapTest, AnEndingWritesWhatTheTimelineOwesUpToIt) {
  auto tap = startTap();
  const auto ready = Clock::now();
  const auto stopAt = ready + milliseconds(1500);
  waitFor([&] { return Clock::now() >= stopAt; }, milliseconds(5000));
  const double untilStop = std::chrono::duration<double>(Clock::now() - ready).count();
  tap->closeStdin();
  ASSERT_EQ(tap->waitExit(), ExitResult::exited(0)) << tap->stderrText();
  const double covered = double(tap->stdoutSize()) / 32000.0;
  std::printf("stopped %.3f s after ready: %.3f s of samples\n", untilStop, covered);
  EXPECT_GE(covered, untilStop - 0.1);
}

// A wrong rate assumed at first: once corrected, the count is brought back to the time since
// "ready" (silence for what the slow start left out), and stays there.
TEST_F(AudioTapTest, ACorrectedRateBringsTheCountBackToTheTime) {
  auto player = server.play(server.makeTone("a440", 440, 0.5, 60));
  // Playing already: an app that starts an idle output after "ready" may leave the count a
  // few tens of milliseconds ahead on PipeWire's own protocol until a silence (see
  // cycle_placement.h), which is not what this measures.
  ASSERT_TRUE(waitUntilPlaying(*player));
  auto tap = startTap({"--assume-rate", "33600", "--sample-rate", "48000"});
  const auto ready = Clock::now();
  ASSERT_TRUE(tap->waitForLine(lineHasEvent("rate-corrected"), milliseconds(20000))) << tap->stderrText();
  // What went out too fast is made good by dropping what comes next, which takes as long as
  // the excess; then the count stays with the time.
  EXPECT_TRUE(waitFor([&] { return std::fabs(secondsBehind(*tap, ready)) < 0.1; }, milliseconds(20000)))
      << secondsBehind(*tap, ready) << " s behind";
  const auto until = Clock::now() + milliseconds(3000);
  waitFor([&] { return Clock::now() >= until; }, milliseconds(5000));
  const double behind = secondsBehind(*tap, ready);
  std::printf("after the correction: count %+.3f s against the time since ready\n", -behind);
  EXPECT_LT(std::fabs(behind), 0.1);
  tap->closeStdin();
  EXPECT_EQ(tap->waitExit(), ExitResult::exited(0)) << tap->stderrText();
}

struct RouteChange {
  const char* name;
  std::function<void(PrivatePulseServer&, uint32_t streamIndex)> change;
  const char* reason;
  bool pipewireOnly = false;
};
void PrintTo(const RouteChange& change, std::ostream* out) { *out << change.name; }

class RouteChanges : public AudioTapTest, public testing::WithParamInterface<RouteChange> {};

TEST_P(RouteChanges, EndTheCaptureWithTheirReasonAndStatus3) {
  if (GetParam().pipewireOnly && !onPipeWire()) GTEST_SKIP() << "a PipeWire server's own event";
  auto tap = startTap();
  ASSERT_TRUE(tap->waitForStdoutBytes(3200));
  std::vector<std::string> outputs = server.sourceOutputs();
  ASSERT_EQ(outputs.size(), 1u);
  const auto changedAt = Clock::now();
  GetParam().change(server, uint32_t(std::stoul(outputs[0])));
  auto changed = tap->waitForLine(isDeviceChanged());
  const double seconds = std::chrono::duration<double>(Clock::now() - changedAt).count();
  ASSERT_TRUE(changed) << tap->stderrText();
  EXPECT_EQ(parse(*changed)["reason"], GetParam().reason);
  EXPECT_EQ(tap->waitExit(), ExitResult::exited(3)) << tap->stderrText();
  EXPECT_EQ(tap->lines().back(), *changed);
  // Heard from the server's own event, not from the silence backstop, which waits longer.
  EXPECT_LT(seconds, kStallBackstopSeconds) << "seconds from the change to its event";
  std::printf("[ route    ] %s: device-changed %.3f s after the change\n", GetParam().name, seconds);
}

INSTANTIATE_TEST_SUITE_P(
    , RouteChanges,
    testing::Values(RouteChange{"default_sink_switched",
                                [](PrivatePulseServer& server, uint32_t) {
                                  ASSERT_NE(server.loadNullSink("second_sink", 48000), "");
                                  ASSERT_TRUE(server.pactl({"set-default-sink", "second_sink"}).ok());
                                },
                                "default output"},
                    RouteChange{"sink_removed",
                                [](PrivatePulseServer& server, uint32_t) {
                                  std::string module = server.sinkModule();
                                  ASSERT_NE(module, "");
                                  ASSERT_TRUE(server.pactl({"unload-module", module}).ok());
                                },
                                "device gone"},
                    RouteChange{"stream_killed",
                                [](PrivatePulseServer& server, uint32_t stream) {
                                  ASSERT_TRUE(server.killSourceOutput(stream));
                                },
                                "device gone"},
                    RouteChange{"server_killed", [](PrivatePulseServer& server, uint32_t) { ASSERT_TRUE(server.kill()); },
                                "device gone"},
                    RouteChange{"session_manager_stopped",
                                [](PrivatePulseServer& server, uint32_t) {
                                  ASSERT_TRUE(server.sessionManager("stop"));
                                },
                                "device gone", true},
                    RouteChange{"session_manager_restarted",
                                [](PrivatePulseServer& server, uint32_t) {
                                  ASSERT_TRUE(server.sessionManager("stop"));
                                  ASSERT_TRUE(server.sessionManager("start"));
                                },
                                "device gone", true},
                    RouteChange{"capture_unlinked",
                                [](PrivatePulseServer& server, uint32_t stream) {
                                  ASSERT_TRUE(server.unlinkSourceOutput(stream));
                                },
                                "device gone", true}),
    [](const testing::TestParamInfo<RouteChange>& info) { return std::string(info.param.name); });

// A reader that goes away while the capture is being set up: the first write fails on whatever
// thread delivers it, and that stop tears the capture down while setup waits for the server.
// The capture ends with status 0 and nothing is touched after it was freed (the sanitizer
// build runs this too).
TEST_F(AudioTapTest, AReaderGoneDuringSetupEndsTheCaptureCleanly) {
  auto player = server.play(server.makeTone("a440", 440, 0.5, 60));
  for (int round = 0; round < 5; ++round) {
    ChildProcess tap({AUDIO_TAP_PATH}, ChildOptions{.environment = server.clientEnvironment()});
    tap.closeStdout();
    const auto exit = tap.waitExit();
    EXPECT_EQ(exit, ExitResult::exited(0)) << "round " << round << ": " << tap.stderrText();
  }
  EXPECT_TRUE(noStreamLeft());
}

struct LastMoments {
  const char* name;
  // Ends the capture; the moment it is called is taken as the request.
  std::function<void(PrivatePulseServer&, ChildProcess&)> end;
  int status;
  bool outputGoes = false;  // the output itself is removed
};
void PrintTo(const LastMoments& ending, std::ostream* out) { *out << ending.name; }

class LastMomentsBeforeAStop : public AudioTapTest, public testing::WithParamInterface<LastMoments> {};

// A steady tone plays while the capture is ended: its output holds the tone up to the moment
// the stop was asked for (or the route changed), not up to the mix's wait before it.
TEST_P(LastMomentsBeforeAStop, AreInTheOutput) {
  constexpr double kRate = 16000;
  auto player = server.play(server.makeTone("a440", 440, 0.5, 60));
  auto tap = startTap();
  const auto ready = Clock::now();
  // The tone heard, then a second of it.
  ASSERT_TRUE(waitFor([&] {
    const std::vector<int16_t> samples = samplesFromBytes(tap->stdoutBytes());
    return std::any_of(samples.begin(), samples.end(), [](int16_t s) { return s > 8000; });
  }));
  ASSERT_TRUE(tap->waitForStdoutBytes(tap->stdoutSize() + 32000));
  ASSERT_TRUE(waitFor([&] { return catchesSignal(tap->pid(), SIGTERM); }));
  const auto asked = Clock::now();
  GetParam().end(server, *tap);
  const auto exit = tap->waitExit(milliseconds(5000));
  const double took = std::chrono::duration<double>(Clock::now() - asked).count();
  ASSERT_EQ(exit, ExitResult::exited(GetParam().status)) << tap->stderrText();

  // Where the tone ends in the output, against where the request falls on its timeline.
  const std::vector<int16_t> samples = samplesFromBytes(tap->stdoutBytes());
  auto last = std::find_if(samples.rbegin(), samples.rend(), [](int16_t s) { return std::abs(s) > 8000; });
  ASSERT_NE(last, samples.rend());
  const double toneEnds = double(samples.rend() - last) / kRate;
  const double requestAt = std::chrono::duration<double>(asked - ready).count();
  const double missing = requestAt - toneEnds;
  std::printf("[ ending   ] %s %s: the tone ends %.1f ms before the request; ended %.3f s after it\n",
              serverKind().c_str(), GetParam().name, missing * 1000, took);
  // A removed output takes with it what PipeWire's pulse server had not yet sent of the record
  // streams on it, up to a fragment (20 ms) before the change, which no client of it gets
  // (measured: the tone ends 21-25 ms before the server is asked to remove the output).
  const bool serverKeepsAFragment = GetParam().outputGoes && onPipeWire() && !nativePipeWire();
  EXPECT_LE(missing, serverKeepsAFragment ? 0.030 : 0.010);
  if (GetParam().status == 0) {
    EXPECT_LT(took, 0.25);
  }
}

INSTANTIATE_TEST_SUITE_P(
    , LastMomentsBeforeAStop,
    testing::Values(
        LastMoments{"stdin_closed", [](PrivatePulseServer&, ChildProcess& tap) { tap.closeStdin(); }, 0},
        LastMoments{"sigterm", [](PrivatePulseServer&, ChildProcess& tap) { tap.sendSignal(SIGTERM); }, 0},
        LastMoments{"sigint", [](PrivatePulseServer&, ChildProcess& tap) { tap.sendSignal(SIGINT); }, 0},
        LastMoments{"default_sink_switched",
                    [](PrivatePulseServer& server, ChildProcess&) {
                      ASSERT_NE(server.loadNullSink("second_sink", 48000), "");
                      ASSERT_TRUE(server.pactl({"set-default-sink", "second_sink"}).ok());
                    },
                    3},
        LastMoments{"sink_removed",
                    [](PrivatePulseServer& server, ChildProcess&) {
                      std::string module = server.sinkModule();
                      ASSERT_NE(module, "");
                      ASSERT_TRUE(server.pactl({"unload-module", module}).ok());
                    },
                    3, true}),
    [](const testing::TestParamInfo<LastMoments>& info) { return std::string(info.param.name); });

// A cause of silence nobody announces: the server's audio process stops moving audio while
// its connection stays up. The capture ends as a route change once the backstop has waited.
TEST_F(AudioTapTest, AStreamThatStopsDeliveringEndsTheCaptureAfterTheBackstop) {
  auto tap = startTap();
  ASSERT_TRUE(tap->waitForStdoutBytes(3200));
  const pid_t graph = server.graphPid();
  ASSERT_GT(graph, 0);
  ASSERT_EQ(::kill(graph, SIGSTOP), 0);
  auto changed = tap->waitForLine(isDeviceChanged());
  ::kill(graph, SIGCONT);
  ASSERT_TRUE(changed) << tap->stderrText();
  EXPECT_EQ(parse(*changed)["reason"], "device gone");
  EXPECT_EQ(tap->waitExit(), ExitResult::exited(3)) << tap->stderrText();
}

struct Ending {
  const char* name;
  std::function<void(ChildProcess&)> end;
  const char* lastLine;  // nullptr: no line after "ready"
};
void PrintTo(const Ending& ending, std::ostream* out) { *out << ending.name; }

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
  const auto ready = Clock::now();  // the time line starts at "ready"
  ASSERT_TRUE(tap->waitForStdoutBytes(3200));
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
  auto expectedBytes = [&] { return std::chrono::duration<double>(Clock::now() - ready).count() * 32000; };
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
  // The same address for either protocol: PIPEWIRE_REMOTE is the socket's path.
  const std::string address = GetParam().address(folder);
  options.environment = {{"PULSE_SERVER", address},
                         {"PULSE_COOKIE", folder + "/cookie"},
                         {"PIPEWIRE_RUNTIME_DIR", folder},
                         {"PIPEWIRE_REMOTE", address.substr(address.find(':') + 1)}};
  options.environment.merge(backendEnvironment());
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
