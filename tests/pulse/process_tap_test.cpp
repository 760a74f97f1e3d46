// build/audio-tap as a tap over the apps that play, against a private server: which apps are
// taken (--exclude-pid, --include-pid, descendants), the level whatever the output's volume,
// never the default source, late apps on the timeline, and apps that move, end, stop or
// pause while a steady tone from another runs on unbroken. Each test prints its figures.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <numbers>
#include <optional>
#include <span>
#include <set>
#include <string>
#include <vector>

#include "corkable_player.h"
#include "timed_player.h"
#include "support/child_process.h"
#include "platform/hardware/pulse/pulse_hardware.h"
#include "support/pulse_server.h"
#include "support/seam_witness.h"
#include "support/signal_analysis.h"
#include "support/temporary_folder.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr double kRate = 16000;  // the capture's default output rate
// 50 ms at 16000 Hz: whole periods of every tone used here (440, 700, 1000 and 3000 Hz), so
// each tone is measured block by block as if the others were not there.
constexpr size_t kBlock = 800;
// How far below its own level an app that is left out must be.
constexpr double kLeftOutDb = 60;
constexpr double kLevelTolerance = 0.5;

struct Tone {
  double frequency;
  double amplitude;  // peak, as a fraction of full scale, in both channels
  double dbfs() const { return 20 * std::log10(amplitude); }
};
constexpr Tone kToneA{440, 0.5};
constexpr Tone kToneB{1000, 0.25};

size_t samplesIn(double seconds, double rate = kRate) { return size_t(std::lround(seconds * rate)); }

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// A process id that no process has now.
pid_t unusedPid() {
  for (pid_t pid = 3999999;; --pid) {
    if (::access(("/proc/" + std::to_string(pid)).c_str(), F_OK) != 0) return pid;
  }
}

// The sink's entry in the server's list, or null.
nlohmann::json sinkOn(const PrivatePulseServer& server, const std::string& name) {
  nlohmann::json sinks = nlohmann::json::parse(server.pactl({"-f", "json", "list", "short", "sinks"}).output, nullptr, false);
  if (sinks.is_array()) {
    for (const auto& sink : sinks) {
      if (sink.value("name", "") == name) return sink;
    }
  }
  return nullptr;
}

uint32_t sinkIndexOn(const PrivatePulseServer& server, const std::string& name) {
  const nlohmann::json sink = sinkOn(server, name);
  return sink.is_object() ? sink.value("index", 0u) : PA_INVALID_INDEX;
}

std::span<const int16_t> stretch(const std::vector<int16_t>& samples, size_t from, size_t count) {
  EXPECT_GE(samples.size(), from + count) << "the capture is too short";
  if (from >= samples.size()) return {};
  return std::span<const int16_t>(samples).subspan(from, std::min(count, samples.size() - from));
}

class ProcessTapTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.started()) << server.failure();
    // The test's own players (TimedPlayer, CorkablePlayer) are clients of the server too.
    ::setenv("PULSE_COOKIE", server.clientEnvironment()["PULSE_COOKIE"].c_str(), 1);
  }

  std::unique_ptr<ChildProcess> startTap(std::vector<std::string> arguments = {}) {
    arguments.insert(arguments.begin(), AUDIO_TAP_PATH);
    auto child = std::make_unique<ChildProcess>(arguments, ChildOptions{.environment = server.clientEnvironment()});
    auto ready = child->waitForLine(lineHasEvent("ready"));
    EXPECT_TRUE(ready) << child->stderrText() << server.log();
    readyAt = Clock::now();
    return child;
  }

  // A client of the server (paplay, parec, a shell that starts one).
  std::unique_ptr<ChildProcess> client(std::vector<std::string> argv, bool stdinAtEnd = true) {
    argv[0] = findProgram(argv[0]);
    return std::make_unique<ChildProcess>(argv,
                                          ChildOptions{.environment = server.clientEnvironment(), .stdinAtEnd = stdinAtEnd});
  }

  std::string toneFile(const Tone& tone, double seconds) {
    return server.makeTone("tone_" + std::to_string(int(tone.frequency)) + "_" + std::to_string(seconds), tone.frequency,
                           tone.amplitude, seconds);
  }

  uint32_t sinkIndex(const std::string& name) { return sinkIndexOn(server, name); }

  // Every playback stream on the server.
  std::vector<SinkInput> sinkInputs() { return sinkInputsOn(server); }

  // audio-tap's record streams on the server: the clock's, and one on each app it taps.
  // What the capture takes in: on the pulse protocol its record streams (the clock and a tap on
  // each app); on PipeWire's own, its capture node and each app linked into it.
  size_t ourStreams() {
    if (nativePipeWire()) return ourNodeAndItsApps();
    nlohmann::json outputs =
        nlohmann::json::parse(server.pactl({"-f", "json", "list", "source-outputs"}).output, nullptr, false);
    if (!outputs.is_array()) return 0;
    return size_t(std::count_if(outputs.begin(), outputs.end(), [](const nlohmann::json& output) {
      return output.contains("properties") && output["properties"].value("application.name", "") == "audio-tap";
    }));
  }

  size_t ourNodeAndItsApps() {
    const nlohmann::json objects = nlohmann::json::parse(server.pipewireTool({"pw-dump"}).output, nullptr, false);
    if (!objects.is_array()) return 0;
    std::set<uint32_t> nodes, apps;
    for (const auto& object : objects) {
      const nlohmann::json props = object.value("info", nlohmann::json::object()).value("props", nlohmann::json::object());
      if (object.value("type", "") == "PipeWire:Interface:Node" && props.value("node.name", "") == "audio-tap") {
        nodes.insert(object.value("id", 0u));
      }
    }
    for (const auto& object : objects) {
      const nlohmann::json info = object.value("info", nlohmann::json::object());
      if (object.value("type", "") == "PipeWire:Interface:Link" && nodes.count(info.value("input-node-id", 0u)) != 0) {
        apps.insert(info.value("output-node-id", 0u));
      }
    }
    return nodes.size() + apps.size();
  }

  std::vector<SinkInput> appsOnTheSink() {
    const uint32_t sink = sinkIndex(server.sinkName());
    std::vector<SinkInput> apps = sinkInputs();
    std::erase_if(apps, [&](const SinkInput& input) { return input.sink != sink; });
    return apps;
  }

  bool waitForAppsOnTheSink(size_t count) {
    return waitFor([&] { return appsOnTheSink().size() == count; });
  }

  // The sink input of the process with this id.
  std::optional<SinkInput> sinkInputOf(pid_t pid) {
    for (const SinkInput& input : sinkInputs()) {
      if (input.pid == pid) return input;
    }
    return std::nullopt;
  }

  // Waits until the capture holds sound (a sample above -40 dBFS), for up to 5 s; the index of
  // its first sample. An app that already plays when a capture starts is not always heard at
  // once: PulseAudio's null sink renders up to 2 s ahead while only players with long buffers
  // use it, and what it rendered before a tap connected never reaches the tap.
  static std::optional<size_t> waitForSound(ChildProcess& tap) {
    std::optional<size_t> found;
    size_t searched = 0;
    waitFor(
        [&] {
          const std::vector<int16_t> samples = samplesFromBytes(tap.stdoutBytes());
          auto loud = std::find_if(samples.begin() + ptrdiff_t(std::min(searched, samples.size())), samples.end(),
                                   [](int16_t s) { return std::abs(s) > 328; });
          searched = samples.size();
          if (loud != samples.end()) found = size_t(loud - samples.begin());
          return found.has_value();
        },
        milliseconds(5000));
    return found;
  }

  // A second client on a kept app's stream (see seam_witness.h), and the tone the app plays.
  struct Witness {
    std::unique_ptr<SeamWitness> recorder;
    Tone tone;
  };
  // Starts a witness on a kept app's stream, before the capture: true once it records.
  bool witness(uint32_t sinkInput, const Tone& tone) {
    witnesses.push_back({std::make_unique<SeamWitness>(server, sinkInput), tone});
    return witnesses.back().recorder->recorder().waitForStdoutBytes(3200);
  }

  struct TwoTones {
    double a, b;  // the levels of kToneA and kToneB, dBFS
    std::optional<size_t> firstSound;
    SamplePart measured;        // of the capture's samples
    std::vector<Seam> servers;  // the seams a witness heard in a kept app's stream
    // What was measured, for explain(): the whole capture, and what audio-tap wrote on its
    // standard error.
    std::vector<int16_t> samples;
    std::string events;
    // Prints what a level that is off comes from: both tones, block by block over the whole
    // capture, the server's own seams, and audio-tap's events.
    void explain(Clock::time_point readyAt) const {
      printBlocks(samples, measured, kToneA);
      printBlocks(samples, measured, kToneB);
      for (const Seam& seam : servers) {
        std::printf("[ blocks   ] a seam of the server's (a second client heard it) at %.3f s: level %+.2f dB, "
                    "step %.3f rad\n",
                    std::chrono::duration<double>(seam.at - readyAt).count(), seam.levelOff, seam.step);
      }
      std::printf("audio-tap's standard error:\n%s\n", events.c_str());
    }
  };
  // Lets the capture run for 2 s more once the kept apps are heard (or once the others would
  // have been), ends it, and measures both tones over those 2 s, or over the longest part of
  // them clear of the seams the server made in a kept app's stream, which its witness heard
  // too. PipeWire woken late (a busy machine) now and then breaks an app's stream for about
  // one of its cycles (20 ms) for every client that records the app, often with frames missing
  // or repeated and no gap to show for it: a tone whose phase steps so in the middle of a
  // stretch measures up to 9 dB low, and leaks into the other tone's measure.
  TwoTones measureTwoTones(ChildProcess& tap) {
    // With nothing kept there is no sound to wait for: the measure starts after the time the
    // others take to be heard.
    const std::optional<size_t> sound = waitForSound(tap);
    const size_t from = (sound ? *sound : position(tap)) + samplesIn(0.2);
    EXPECT_TRUE(tap.waitForStdoutBytes(2 * (from + samplesIn(2))));
    std::vector<int16_t> samples = finish(tap);
    std::vector<Seam> servers;
    for (Witness& witness : witnesses) {
      const std::vector<Seam> heard = witness.recorder->seamsHeard(witness.tone.frequency);
      servers.insert(servers.end(), heard.begin(), heard.end());
    }
    const SamplePart part = longestPartClearOf(servers, from, samplesIn(2), kRate, readyAt);
    EXPECT_GE(part.count, samplesIn(0.5)) << "too many seams of the server's to measure: " << servers.size();
    auto steady = stretch(samples, part.from, part.count);
    const double a = toneLevelDbfs(steady, kRate, kToneA.frequency);
    const double b = toneLevelDbfs(steady, kRate, kToneB.frequency);
    return {a, b, sound, part, std::move(servers), std::move(samples), tap.stderrText()};
  }
  // How a measure of two tones came out, after the figures a test prints.
  static std::string measuredOver(const TwoTones& tones) {
    if (tones.measured.count == samplesIn(2)) return "";
    char text[160];
    std::snprintf(text, sizeof text, " (over %.2f s of the 2, clear of %zu seams the server made in a kept app)",
                  double(tones.measured.count) / kRate, tones.servers.size());
    return text;
  }

  // A tone in blocks of 50 ms over a capture: each block's level and the step of its phase
  // from the block before, less the usual one (see trackTone). A stretch the tone is missing
  // from shows as low blocks, frames inserted or dropped as a phase step; the blocks measured
  // are marked.
  static void printBlocks(const std::vector<int16_t>& samples, const SamplePart& measured, const Tone& tone) {
    const ToneTrack track = trackTone(samples, kRate, tone.frequency, kBlock);
    std::printf("[ blocks   ] %.0f Hz (played at %.2f dBFS) in %zu blocks of %zu: level %.2f to %.2f dBFS, "
                "largest phase step %.3f rad at %.3f s; time, level, step (* measured):\n",
                tone.frequency, tone.dbfs(), track.blocks, kBlock, track.lowestDbfs, track.highestDbfs,
                track.largestPhaseStep, double(track.largestStepAt) / kRate);
    for (size_t i = 0; i < track.blocks; ++i) {
      const size_t start = i * kBlock;
      const bool inside = start + kBlock > measured.from && start < measured.from + measured.count;
      std::printf("%7.3f%s %7.2f %6.3f%s", double(start) / kRate, inside ? "*" : " ", track.levels[i], track.steps[i],
                  i % 5 == 4 || i + 1 == track.blocks ? "\n" : "  |");
    }
  }

  // Samples written so far.
  static size_t position(ChildProcess& tap) { return tap.stdoutSize() / 2; }

  // Waits until `seconds` more of the capture have come out.
  static bool captureFor(ChildProcess& tap, double seconds, double rate = kRate) {
    return tap.waitForStdoutBytes(tap.stdoutSize() + 2 * samplesIn(seconds, rate));
  }

  // The time since "ready" less the time the samples cover.
  double secondsBehind(ChildProcess& tap, double rate = kRate) const {
    return std::chrono::duration<double>(Clock::now() - readyAt).count() - double(tap.stdoutSize()) / 2 / rate;
  }

  // Ends the capture as a supervisor does, and checks that it ended as it should: status 0, and
  // no route change ever announced. Returns what it captured.
  std::vector<int16_t> finish(ChildProcess& tap) {
    tap.closeStdin();
    EXPECT_EQ(tap.waitExit(), ExitResult::exited(0)) << tap.stderrText();
    for (const std::string& line : tap.lines()) EXPECT_EQ(line.find("device-changed"), std::string::npos) << line;
    if (!tap.lines().empty()) {
      EXPECT_EQ(tap.lines().back(), R"({"event":"stopped","reason":"stdin closed"})");
    }
    return samplesFromBytes(tap.stdoutBytes());
  }

  PrivatePulseServer server;
  Clock::time_point readyAt;
  std::vector<Witness> witnesses;  // they end before the server
};

// A kept tone at its level, or one left out far below it.
void expectTone(double measured, const Tone& tone, bool kept, const std::string& what) {
  if (kept) {
    EXPECT_NEAR(measured, tone.dbfs(), kLevelTolerance) << what;
  } else {
    EXPECT_LE(measured, tone.dbfs() - kLeftOutDb) << what;
  }
}


// --- which apps are taken ------------------------------------------------------------------

struct Selection {
  const char* name;
  // The capture's arguments, given the process ids of the players of tones A and B.
  std::function<std::vector<std::string>(pid_t a, pid_t b)> arguments;
  bool aKept;
  bool bKept;
};
void PrintTo(const Selection& selection, std::ostream* out) { *out << selection.name; }

class Selections : public ProcessTapTest, public testing::WithParamInterface<Selection> {};

// Two players of different tones play before the capture starts: the options keep each at
// its own level or leave it out entirely.
TEST_P(Selections, KeepTheChosenAppsAtTheirLevelAndLeaveTheOthersOut) {
  auto a = server.play(toneFile(kToneA, 30));
  auto b = server.play(toneFile(kToneB, 30));
  ASSERT_TRUE(waitForAppsOnTheSink(2));
  struct App {
    const ChildProcess* player;
    Tone tone;
    bool kept;
  };
  for (const App& app : {App{a.get(), kToneA, GetParam().aKept}, App{b.get(), kToneB, GetParam().bKept}}) {
    if (!app.kept) continue;
    const std::optional<SinkInput> input = sinkInputOf(app.player->pid());
    ASSERT_TRUE(input);
    ASSERT_TRUE(witness(input->index, app.tone));
  }
  auto tap = startTap(GetParam().arguments(a->pid(), b->pid()));
  const TwoTones tones = measureTwoTones(*tap);
  std::printf("[ process  ] %s %s: A (440 Hz, %.2f dBFS) at %.2f dBFS, B (1000 Hz, %.2f dBFS) at %.2f dBFS; "
              "first heard %.3f s after ready%s\n",
              serverKind().c_str(), GetParam().name, kToneA.dbfs(), tones.a, kToneB.dbfs(), tones.b,
              tones.firstSound ? double(*tones.firstSound) / kRate : -1.0, measuredOver(tones).c_str());
  expectTone(tones.a, kToneA, GetParam().aKept, "A");
  expectTone(tones.b, kToneB, GetParam().bKept, "B");
  if (HasFailure()) tones.explain(readyAt);
}

std::string list(std::initializer_list<pid_t> pids) {
  std::string text;
  for (pid_t pid : pids) text += (text.empty() ? "" : ",") + std::to_string(pid);
  return text;
}

INSTANTIATE_TEST_SUITE_P(
    , Selections,
    testing::Values(
        Selection{"every_app", [](pid_t, pid_t) { return std::vector<std::string>{}; }, true, true},
        Selection{"a_excluded", [](pid_t a, pid_t) { return std::vector<std::string>{"--exclude-pid", list({a})}; },
                  false, true},
        Selection{"a_included", [](pid_t a, pid_t) { return std::vector<std::string>{"--include-pid", list({a})}; },
                  true, false},
        Selection{"both_included_b_excluded",
                  [](pid_t a, pid_t b) {
                    return std::vector<std::string>{"--include-pid", list({a, b}), "--exclude-pid", list({b})};
                  },
                  true, false},
        // A process that does not exist is no error: it plays nothing.
        Selection{"unknown_process_and_b_excluded",
                  [](pid_t, pid_t b) { return std::vector<std::string>{"--exclude-pid", list({unusedPid(), b})}; },
                  true, false},
        Selection{"unknown_process_included",
                  [](pid_t, pid_t) { return std::vector<std::string>{"--include-pid", list({unusedPid()})}; }, false,
                  false}),
    [](const testing::TestParamInfo<Selection>& info) { return std::string(info.param.name); });

struct Shell {
  const char* name;
  const char* script;  // $0 is the file to play
};
void PrintTo(const Shell& shell, std::ostream* out) { *out << shell.name; }

class UnderAShell : public ProcessTapTest, public testing::WithParamInterface<Shell> {};

// An app that plays from a process it starts later (a helper, an audio service) is left out
// by the app's own id. The shell starts its player once its standard input ends, so the
// player's stream appears while the capture runs; the ": " after it keeps the shell from
// replacing itself with the player.
TEST_P(UnderAShell, APlayerIsLeftOutByTheShellsId) {
  auto shell = client({"sh", "-c", GetParam().script, toneFile(kToneA, 30)}, false);
  auto tap = startTap({"--exclude-pid", std::to_string(shell->pid())});
  ASSERT_TRUE(captureFor(*tap, 0.2));
  shell->closeStdin();
  auto b = server.play(toneFile(kToneB, 30));
  ASSERT_TRUE(waitForAppsOnTheSink(2));
  // The stream that is not B's is the shell's player's, a process of its own.
  pid_t player = 0;
  for (const SinkInput& input : appsOnTheSink()) {
    if (input.pid != b->pid() && input.pid) player = *input.pid;
  }
  ASSERT_GT(player, 0);
  EXPECT_NE(player, shell->pid()) << "the shell plays itself";
  const size_t from = position(*tap);
  ASSERT_TRUE(captureFor(*tap, 2.5));
  std::vector<int16_t> samples = finish(*tap);
  // The player holds the shell's output pipes open: it ends first.
  ::kill(player, SIGKILL);
  EXPECT_EQ(shell->waitExit(), ExitResult::exited(0));

  auto steady = stretch(samples, from + samplesIn(0.5), samplesIn(2));
  const double levelA = toneLevelDbfs(steady, kRate, kToneA.frequency);
  const double levelB = toneLevelDbfs(steady, kRate, kToneB.frequency);
  std::printf("[ process  ] %s %s: A (under the shell) at %.2f dBFS, %.1f dB down; B at %.2f dBFS\n",
              serverKind().c_str(), GetParam().name, levelA, kToneA.dbfs() - levelA, levelB);
  expectTone(levelA, kToneA, false, "A");
  expectTone(levelB, kToneB, true, "B");
}

INSTANTIATE_TEST_SUITE_P(, UnderAShell,
                         testing::Values(Shell{"child", R"(read line; paplay "$0"; :)"},
                                         Shell{"grandchild", R"(read line; sh -c 'paplay "$0"; :' "$0"; :)"}),
                         [](const testing::TestParamInfo<Shell>& info) { return std::string(info.param.name); });

// Two sandboxes, each with a pid namespace of its own, whose players both see themselves as
// pid 2 and run different binaries (paplay, and a copy of it under another name). Each is
// left out or kept by its sandbox's host process: the launcher (an ancestor) or the
// sandbox's first process (its root).
struct SandboxCase {
  const char* name;
  const char* option;  // --exclude-pid or --include-pid
  bool ofA;            // the process listed is A's sandbox's (else B's)
  bool root;           // its first process (else the launcher)
  bool aKept;
  bool bKept;
};
void PrintTo(const SandboxCase& c, std::ostream* out) { *out << c.name; }

class Sandboxes : public ProcessTapTest, public testing::WithParamInterface<SandboxCase> {
 protected:
  // A sandbox whose player (pid 2 in it) plays file with the binary player.
  std::unique_ptr<ChildProcess> sandbox(const std::string& player, const std::string& file) {
    return client({"unshare", "--pid", "--fork", "--kill-child", "--mount-proc", "sh", "-c", "\"$0\" \"$1\" & wait", player, file});
  }
  // The first process of the sandbox that launcher started (its only child).
  static pid_t rootOf(pid_t launcher) {
    pid_t root = 0;
    waitFor([&] {
      std::ifstream children("/proc/" + std::to_string(launcher) + "/task/" + std::to_string(launcher) + "/children");
      return bool(children >> root);
    });
    return root;
  }
  TemporaryFolder binaries{"sandbox-players"};
};

TEST_P(Sandboxes, EachIsLeftOutOrKeptByItsHostProcess) {
  const SandboxCase& c = GetParam();
  const std::filesystem::path other = binaries / "second-player";
  std::filesystem::copy_file(findProgram("paplay"), other);
  auto a = sandbox(findProgram("paplay"), toneFile(kToneA, 30));
  auto b = sandbox(other.string(), toneFile(kToneB, 30));
  ASSERT_TRUE(waitForAppsOnTheSink(2));
  for (const SinkInput& input : appsOnTheSink()) EXPECT_EQ(input.pid, pid_t(2)) << "not the sandbox's own pid";
  const pid_t launcher = c.ofA ? a->pid() : b->pid();
  const pid_t listed = c.root ? rootOf(launcher) : launcher;
  ASSERT_GT(listed, 0);
  // The kept app's stream, told from the other by the binary that plays it.
  for (const SinkInput& input : appsOnTheSink()) {
    const bool ofB = input.binary == other.filename().string();
    if (ofB ? c.bKept : c.aKept) {
      ASSERT_TRUE(witness(input.index, ofB ? kToneB : kToneA));
    }
  }
  ASSERT_EQ(witnesses.size(), 1u) << "the kept app's stream not found";
  auto tap = startTap({c.option, std::to_string(listed)});
  const TwoTones tones = measureTwoTones(*tap);
  std::printf("[ process  ] %s sandboxes %s: A (%.2f dBFS) at %.2f dBFS, B (%.2f dBFS) at %.2f dBFS%s\n",
              serverKind().c_str(), c.name, kToneA.dbfs(), tones.a, kToneB.dbfs(), tones.b,
              measuredOver(tones).c_str());
  expectTone(tones.a, kToneA, c.aKept, "A");
  expectTone(tones.b, kToneB, c.bKept, "B");
  if (HasFailure()) tones.explain(readyAt);
}

INSTANTIATE_TEST_SUITE_P(, Sandboxes,
                         testing::Values(SandboxCase{"a_excluded_by_its_launcher", "--exclude-pid", true, false, false, true},
                                         SandboxCase{"b_excluded_by_its_root", "--exclude-pid", false, true, true, false},
                                         SandboxCase{"a_included_by_its_root", "--include-pid", true, true, true, false},
                                         SandboxCase{"b_included_by_its_launcher", "--include-pid", false, false, false, true}),
                         [](const testing::TestParamInfo<SandboxCase>& info) { return std::string(info.param.name); });

// --- the app's own level -------------------------------------------------------------------

// The output's volume and mute, and its monitor's, are the listener's: the capture keeps the
// app's own level through all of them.
TEST_F(ProcessTapTest, TheLevelIsTheAppsWhateverTheOutputsVolumeOrMute) {
  auto a = server.play(toneFile(kToneA, 60));
  ASSERT_TRUE(waitForAppsOnTheSink(1));
  auto tap = startTap();
  ASSERT_TRUE(waitForSound(*tap));
  const std::string sink = server.sinkName(), monitor = sink + ".monitor";
  struct Stage {
    const char* name;
    std::vector<std::vector<std::string>> commands;
    size_t from = 0;
  };
  std::vector<Stage> stages = {
      {"output at 100 %", {}},
      {"output at 10 %", {{"set-sink-volume", sink, "10%"}}},
      {"output at 10 % and muted", {{"set-sink-mute", sink, "1"}}},
      {"output at 100 %, its monitor at 10 %",
       {{"set-sink-mute", sink, "0"}, {"set-sink-volume", sink, "100%"}, {"set-source-volume", monitor, "10%"}}},
      {"its monitor at 60 % left, 20 % right", {{"set-source-volume", monitor, "60%", "20%"}}},
      {"its monitor back at 100 %", {{"set-source-volume", monitor, "100%"}}},
  };
  // PulseAudio silences every stream on a muted source, a tap on one app included (a known
  // limit, in the README); PipeWire does not.
  if (onPipeWire()) {
    stages.push_back(
        {"its monitor at 10 % and muted", {{"set-source-volume", monitor, "10%"}, {"set-source-mute", monitor, "1"}}});
  }
  for (Stage& stage : stages) {
    for (const auto& command : stage.commands) ASSERT_TRUE(server.pactl(command).ok()) << command[0];
    stage.from = position(*tap);
    ASSERT_TRUE(captureFor(*tap, 2));
  }
  std::vector<int16_t> samples = finish(*tap);
  for (const Stage& stage : stages) {
    // Half a second for the change to reach the output.
    const double level = toneLevelDbfs(stretch(samples, stage.from + samplesIn(0.5), samplesIn(1.5)), kRate, 440);
    std::printf("[ level    ] %s %s: %.2f dBFS (played at %.2f)\n", serverKind().c_str(), stage.name, level,
                kToneA.dbfs());
    EXPECT_NEAR(level, kToneA.dbfs(), kLevelTolerance) << stage.name;
  }
}

// Both servers remember a record stream's volume by its application's name and restore it on
// the next one: a volume someone once set on a capture's streams must not quieten the next.
TEST_F(ProcessTapTest, AVolumeTheServerRemembersForOurStreamsIsNotApplied) {
  if (nativePipeWire()) GTEST_SKIP() << "the capture node is a filter: it has no volume to set or remember";
  auto a = server.play(toneFile(kToneA, 60));
  ASSERT_TRUE(waitForAppsOnTheSink(1));
  {
    auto first = startTap();
    // The clock and the tap on A.
    const size_t streams = 2;
    ASSERT_TRUE(waitFor([&] { return server.sourceOutputs().size() == streams; })) << server.sourceOutputs().size();
    for (const std::string& output : server.sourceOutputs()) {
      ASSERT_TRUE(server.pactl({"set-source-output-volume", output.substr(0, output.find('\t')), "30%"}).ok());
    }
    ASSERT_TRUE(captureFor(*first, 0.5));
    finish(*first);
  }
  auto second = startTap();
  const std::optional<size_t> sound = waitForSound(*second);
  ASSERT_TRUE(sound);
  ASSERT_TRUE(second->waitForStdoutBytes(2 * (*sound + samplesIn(2))));
  std::vector<int16_t> samples = finish(*second);
  const double level = toneLevelDbfs(stretch(samples, *sound + samplesIn(0.2), samplesIn(1.5)), kRate, 440);
  std::printf("[ level    ] %s after a remembered 30 %% volume: %.2f dBFS (played at %.2f)\n", serverKind().c_str(),
              level, kToneA.dbfs());
  EXPECT_NEAR(level, kToneA.dbfs(), kLevelTolerance);
}

// On PipeWire's own protocol the capture is links of ours from each app; one that someone else
// removes while its app still plays would leave that app unheard for good, so it ends the
// capture as a route change does, and the supervisor's next capture links the app again.
TEST_F(ProcessTapTest, OurLinkRemovedByAnotherEndsTheCaptureAsARouteChange) {
  if (!nativePipeWire()) GTEST_SKIP() << "links of PipeWire's own protocol";
  auto a = server.play(toneFile(kToneA, 60));
  ASSERT_TRUE(waitForAppsOnTheSink(1));
  auto tap = startTap();
  ASSERT_TRUE(waitFor([&] { return ourStreams() == 2; })) << ourStreams() << " of our node and its apps";
  const std::vector<std::string> outputs = server.sourceOutputs();
  ASSERT_EQ(outputs.size(), 1u);
  const auto removedAt = Clock::now();
  ASSERT_TRUE(server.unlinkSourceOutput(uint32_t(std::stoul(outputs[0]))));
  auto changed = tap->waitForLine(lineHasEvent("device-changed"));
  ASSERT_TRUE(changed) << tap->stderrText();
  const double seconds = std::chrono::duration<double>(Clock::now() - removedAt).count();
  EXPECT_EQ(nlohmann::json::parse(*changed)["reason"], "device gone");
  EXPECT_EQ(tap->waitExit(), ExitResult::exited(3)) << tap->stderrText();
  std::printf("[ route    ] our link removed: device-changed %.3f s after\n", seconds);
}

// --- never the microphone ------------------------------------------------------------------

struct AppEnd {
  const char* name;
  double fileSeconds;
  bool killed;  // or played to its end
};
void PrintTo(const AppEnd& end, std::ostream* out) { *out << end.name; }

class DefaultSourceWithATone : public ProcessTapTest, public testing::WithParamInterface<AppEnd> {};

// The default source (here the monitor of another sink, which a player fills with a 700 Hz
// tone) is what a server links a record stream to when the stream's own target goes away.
// A tap's target is an app: when the app ends, its tap ends, and the tone never appears.
TEST_P(DefaultSourceWithATone, NeverAppearsWhileAnAppPlaysOrAfterItEnds) {
  constexpr Tone kMicrophone{700, 0.5};
  ASSERT_NE(server.loadNullSink("mic", server.rate()), "");
  auto microphone = client({"paplay", "-d", "mic", toneFile(kMicrophone, 60)});
  ASSERT_TRUE(server.pactl({"set-default-source", "mic.monitor"}).ok());
  ASSERT_EQ(trimmed(server.pactl({"get-default-source"}).output), "mic.monitor");
  ASSERT_EQ(trimmed(server.pactl({"get-default-sink"}).output), server.sinkName());
  {
    // A plain recording of the default source hears the tone.
    auto recorder = client({"parec", "--raw", "--format=s16le", "--rate=16000", "--channels=1", "--latency-msec=20"});
    ASSERT_TRUE(recorder->waitForStdoutBytes(2 * samplesIn(1.5)));
    std::vector<int16_t> recorded = samplesFromBytes(recorder->stdoutBytes());
    // (PipeWire's mix of two channels to one adds them at 0.71 each: 3 dB above the average.)
    ASSERT_GT(toneLevelDbfs(stretch(recorded, recorded.size() - samplesIn(1), samplesIn(1)), kRate, 700),
              kMicrophone.dbfs() - 1.0)
        << "the default source does not carry the tone";
  }
  ASSERT_TRUE(waitFor([&] { return server.sourceOutputs().empty(); }));

  auto app = server.play(toneFile(kToneB, GetParam().fileSeconds));
  ASSERT_TRUE(waitForAppsOnTheSink(1));
  auto tap = startTap();
  const std::optional<size_t> sound = waitForSound(*tap);
  ASSERT_TRUE(sound);
  ASSERT_TRUE(tap->waitForStdoutBytes(2 * (*sound + samplesIn(1.5))));
  if (GetParam().killed) app->sendSignal(SIGKILL);
  ASSERT_TRUE(app->waitExit());
  const size_t ended = position(*tap);
  // The tap on the app ends with it: the clock's stream is ours alone.
  EXPECT_TRUE(waitFor([&] { return server.sourceOutputs().size() == 1; })) << server.sourceOutputs().size();
  ASSERT_TRUE(captureFor(*tap, 3));
  std::vector<int16_t> samples = finish(*tap);

  const double appLevel = toneLevelDbfs(stretch(samples, *sound + samplesIn(0.2), samplesIn(1)), kRate, kToneB.frequency);
  auto whole = stretch(samples, samplesIn(0.2), samples.size() - samplesIn(0.2));
  // What the app played last takes a moment to come out.
  const size_t quiet = ended + samplesIn(0.5);
  auto after = stretch(samples, quiet, samples.size() - quiet);
  const double wholeLevel = toneLevelDbfs(whole, kRate, 700), afterLevel = toneLevelDbfs(after, kRate, 700);
  std::printf("[ source   ] %s %s: app at %.2f dBFS; the default source's tone at %.1f dBFS over the capture, "
              "%.1f dBFS after the app ended (RMS there %.1f dBFS)\n",
              serverKind().c_str(), GetParam().name, appLevel, wholeLevel, afterLevel, rmsDbfs(after));
  EXPECT_NEAR(appLevel, kToneB.dbfs(), kLevelTolerance);
  expectTone(wholeLevel, kMicrophone, false, "the default source's tone over the whole capture");
  expectTone(afterLevel, kMicrophone, false, "the default source's tone after the app ended");
}

INSTANTIATE_TEST_SUITE_P(, DefaultSourceWithATone,
                         testing::Values(AppEnd{"app_killed", 60, true}, AppEnd{"app_played_to_its_end", 6, false}),
                         [](const testing::TestParamInfo<AppEnd>& info) { return std::string(info.param.name); });

// --- a late app ----------------------------------------------------------------------------

// A 1 kHz sine whose amplitude rises in a straight line from 0 to 0.5 over 200 ms, then holds
// for 200 ms: where the line starts says where the sound's first frame lies in the capture,
// even when its first milliseconds are missing.
std::vector<int16_t> rampFrames(double rate) {
  const size_t ramp = samplesIn(0.2, rate), total = 2 * ramp;
  std::vector<int16_t> frames(2 * total);
  for (size_t i = 0; i < total; ++i) {
    const double envelope = 0.5 * std::min(1.0, double(i) / double(ramp));
    const auto sample =
        int16_t(std::lround(32767 * envelope * std::sin(2 * std::numbers::pi * 1000 * double(i) / rate)));
    frames[2 * i] = frames[2 * i + 1] = sample;
  }
  return frames;
}

struct Onset {
  bool found = false;
  size_t firstHeard = 0;  // the first sample of the sound in the capture
  double lineStart = 0;   // where the ramp's line starts, in samples
};

// The first sound at or after `from`, and where its ramp starts: the peak of each period
// (1 ms) on the rising part, between a tenth and nine tenths of the held level, fitted with a
// straight line, taken back to zero.
Onset findOnset(const std::vector<int16_t>& samples, size_t from, double rate) {
  Onset onset;
  auto first = std::find_if(samples.begin() + ptrdiff_t(std::min(from, samples.size())), samples.end(),
                            [](int16_t s) { return std::abs(s) > 50; });
  if (first == samples.end()) return onset;
  onset.firstHeard = size_t(first - samples.begin());
  const size_t period = samplesIn(0.001, rate);
  std::vector<double> peaks;
  for (size_t start = onset.firstHeard; start + period <= std::min(samples.size(), onset.firstHeard + samplesIn(0.4, rate));
       start += period) {
    int peak = 0;
    for (size_t i = start; i < start + period; ++i) peak = std::max(peak, std::abs(int(samples[i])));
    peaks.push_back(peak);
  }
  if (peaks.empty()) return onset;
  const double held = *std::max_element(peaks.begin(), peaks.end());
  double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (size_t k = 0; k < peaks.size(); ++k) {
    if (peaks[k] < 0.1 * held || peaks[k] > 0.9 * held) continue;
    const double x = double(onset.firstHeard + k * period) + double(period) / 2;
    n += 1;
    sx += x;
    sy += peaks[k];
    sxx += x * x;
    sxy += x * peaks[k];
  }
  if (n < 20) return onset;
  const double slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
  const double intercept = (sy - slope * sx) / n;
  onset.lineStart = -intercept / slope;
  onset.found = true;
  return onset;
}

// An app that starts after "ready", its sound from its very first frame (a new stream, as a
// notification or a call's ringing is): it lands where the README says (sample n played at
// "ready" + n / rate, within 50 ms), and no more than its first 50 ms are lost while its tap
// is being made. Three apps, one after another, in one capture.
TEST_F(ProcessTapTest, AnAppThatStartsAfterReadyIsPlacedOnTheTimelineAndHeardFromItsStart) {
  constexpr double kOutputRate = 48000;
  constexpr int kApps = 3;
  auto tap = startTap({"--sample-rate", "48000"});
  ASSERT_TRUE(captureFor(*tap, 0.5, kOutputRate));
  const std::vector<int16_t> ramp = rampFrames(server.rate());
  std::vector<double> startedAt;
  for (int i = 0; i < kApps; ++i) {
    TimedPlayer player(server.serverString(), server.rate());
    ASSERT_TRUE(player.connected()) << player.failure();
    auto heard = player.playFromStart(ramp);
    ASSERT_TRUE(heard) << player.failure();
    startedAt.push_back(std::chrono::duration<double>(*heard - readyAt).count());
  }
  ASSERT_TRUE(captureFor(*tap, 0.5, kOutputRate));
  std::vector<int16_t> samples = finish(*tap);

  size_t from = 0;
  for (int i = 0; i < kApps; ++i) {
    const Onset onset = findOnset(samples, from, kOutputRate);
    ASSERT_TRUE(onset.found) << "app " << i << ": no ramp after sample " << from;
    const double placed = onset.lineStart / kOutputRate - startedAt[size_t(i)];
    const double lost = std::max(0.0, (double(onset.firstHeard) - onset.lineStart) / kOutputRate);
    std::printf("[ late app ] %s app %d: started %.3f s after ready; onset error %+.1f ms, start lost %.1f ms\n",
                serverKind().c_str(), i + 1, startedAt[size_t(i)], placed * 1000, lost * 1000);
    EXPECT_LT(std::fabs(placed), 0.05) << "app " << i + 1 << ": seconds off its place on the timeline";
    // Measured: PulseAudio 1-5 ms, PipeWire 11-48 ms (its first cycles go by before the tap
    // is linked); the bound leaves room for a loaded machine.
    EXPECT_LE(lost, 0.075) << "app " << i + 1 << ": seconds of its start lost";
    from = onset.firstHeard + samplesIn(0.5, kOutputRate);
  }
}

// paplay asks for the pulse protocol's default buffer (2 s), so the output it starts would run
// in graph cycles of 2048 frames (43 ms at 48000 Hz), and an app is linked into the capture
// only after its first cycle has begun: a 60 ms sound would be heard for its last 17 ms.
TEST_F(ProcessTapTest, AShortSoundOfAnAppWithALargeBufferIsHeardNearlyWhole) {
  constexpr double kOutputRate = 48000, kSeconds = 0.06;
  auto tap = startTap({"--sample-rate", "48000"});
  ASSERT_TRUE(captureFor(*tap, 0.5, kOutputRate));
  auto player = server.play(toneFile(kToneA, kSeconds));
  ASSERT_EQ(player->waitExit(), ExitResult::exited(0));
  ASSERT_TRUE(captureFor(*tap, 0.5, kOutputRate));
  const std::vector<int16_t> samples = finish(*tap);
  // From the first to the last sample above a tenth of the tone's amplitude.
  const auto loud = [](int16_t s) { return std::abs(double(s)) > 0.1 * kToneA.amplitude * 32768; };
  const auto first = std::find_if(samples.begin(), samples.end(), loud);
  ASSERT_NE(first, samples.end()) << "the sound was not heard";
  const auto last = std::find_if(samples.rbegin(), samples.rend(), loud);
  const double heard = double(samples.rend() - last - (first - samples.begin())) / kOutputRate;
  std::printf("[ short    ] %s: a %.0f ms sound heard for %.1f ms\n", serverKind().c_str(), kSeconds * 1000,
              heard * 1000);
  // Measured: PipeWire's own protocol 57.3 ms (one cycle of 128 frames). Over the pulse
  // protocol a tap is made once the server announces the app, which may be a fragment later:
  // PulseAudio 30 or 60 (one render of its 30 ms fragment), PipeWire's pulse server 49.3.
  const double pulseFragment = onPipeWire() ? 0.020 : PulseHardware::kPulseAudioFragmentMilliseconds / 1000.0;
  EXPECT_GE(heard, kSeconds - (nativePipeWire() ? 0.006 : pulseFragment + 0.005));
}

// --- apps that move, end, stop or pause ----------------------------------------------------

// The app a disturbance acts on: a paplay process, or the test's own corkable player.
struct Subject {
  PrivatePulseServer& server;
  ChildProcess* process = nullptr;
  CorkablePlayer* corkable = nullptr;
  uint32_t sinkInput = 0;
  std::unique_ptr<ChildProcess> elsewhere;  // an app that plays on another output
};

struct Disturbance {
  const char* name;
  bool corkable;
  std::function<void(Subject&)> act;
  std::function<void(Subject&)> undo;  // nothing: none
  bool silentAfterAct;                 // the app is out of the capture after the act
  // Seconds from the act to the stretch measured after it: a stopped player is heard until
  // what it has written (paplay: up to 2 s) has played.
  double settle = 0.7;
  // The app's tap stays after the act: a stopped app's stream is still there.
  bool tapStays = false;
};
void PrintTo(const Disturbance& disturbance, std::ostream* out) { *out << disturbance.name; }

// Moves the app's stream, and waits until the server says it plays there. The move is asked
// again every 2 s: PipeWire's session manager now and then lets one pass unheeded.
void moveTo(Subject& subject, const std::string& sink) {
  auto sinkOfTheApp = [&] {
    nlohmann::json inputs =
        nlohmann::json::parse(subject.server.pactl({"-f", "json", "list", "sink-inputs"}).output, nullptr, false);
    nlohmann::json sinks =
        nlohmann::json::parse(subject.server.pactl({"-f", "json", "list", "short", "sinks"}).output, nullptr, false);
    if (!inputs.is_array() || !sinks.is_array()) return std::string();
    for (const auto& input : inputs) {
      if (input.value("index", 0u) != subject.sinkInput) continue;
      for (const auto& candidate : sinks) {
        if (candidate.value("index", 0u) == input.value("sink", 0u)) return candidate.value("name", "");
      }
    }
    return std::string();
  };
  const auto deadline = Clock::now() + kChildDeadline;
  for (;;) {
    ASSERT_TRUE(subject.server.pactl({"move-sink-input", std::to_string(subject.sinkInput), sink}).ok());
    if (waitFor([&] { return sinkOfTheApp() == sink; }, milliseconds(2000))) return;
    ASSERT_LT(Clock::now(), deadline) << "the app plays on " << sinkOfTheApp();
  }
}

class Disturbances : public ProcessTapTest, public testing::WithParamInterface<Disturbance> {};

// One app plays a steady tone throughout while another is disturbed (and brought back where
// it can be): the capture goes on, on time, with no route change; the disturbed app leaves
// and comes back at its level; the steady tone has no seam in phase or level. The disturbed
// app's tone lies far above the steady one, so that its abrupt starts and stops leave the
// steady tone's measure alone.
TEST_P(Disturbances, LeaveTheCaptureGoingAndAnotherAppsToneUnbroken) {
  constexpr Tone kSteady = kToneA, kDisturbed{3000, 0.1};
  const Disturbance& disturbance = GetParam();
  auto steady = server.play(toneFile(kSteady, 60));
  std::unique_ptr<ChildProcess> process;
  std::unique_ptr<CorkablePlayer> corkable;
  Subject subject{server, nullptr, nullptr, 0, nullptr};
  if (disturbance.corkable) {
    corkable =
        std::make_unique<CorkablePlayer>(server.serverString(), server.rate(), kDisturbed.frequency, kDisturbed.amplitude);
    ASSERT_TRUE(corkable->connected()) << corkable->failure();
    subject.corkable = corkable.get();
    subject.sinkInput = corkable->sinkInput();
  } else {
    process = server.play(toneFile(kDisturbed, 60));
    subject.process = process.get();
  }
  ASSERT_TRUE(waitForAppsOnTheSink(2));
  if (process) {
    auto input = sinkInputOf(process->pid());
    ASSERT_TRUE(input);
    subject.sinkInput = input->index;
  }
  auto steadyInput = sinkInputOf(steady->pid());
  ASSERT_TRUE(steadyInput);
  SeamWitness witness(server, steadyInput->index);
  ASSERT_TRUE(witness.recorder().waitForStdoutBytes(3200));
  auto tap = startTap();
  const std::optional<size_t> sound = waitForSound(*tap);
  ASSERT_TRUE(sound);
  const size_t steadyFrom = *sound + samplesIn(0.2);

  // Each stretch measured is 1.3 s long, and starts a while after its change: the mix's delay,
  // and PulseAudio's buffer.
  struct Stage {
    const char* name;
    bool disturbedPlays;
    size_t from;
  };
  std::vector<Stage> stages;
  stages.push_back({"before", true, steadyFrom});
  // The tap set follows the apps: the clock and a tap on each app, less the disturbed app's
  // while it is away.
  EXPECT_TRUE(waitFor([&] { return ourStreams() == 3; })) << ourStreams() << " record streams before";
  ASSERT_TRUE(tap->waitForStdoutBytes(2 * (steadyFrom + samplesIn(1.5))));
  disturbance.act(subject);
  if (HasFatalFailure()) return;
  stages.push_back({"after", !disturbance.silentAfterAct, position(*tap) + samplesIn(disturbance.settle)});
  // On PipeWire's own protocol the capture's links follow the session manager's, which keeps a
  // paused (corked) app linked to the output: its links stay, and carry nothing.
  const bool linksStay = nativePipeWire() && disturbance.corkable;
  const size_t tapsAfter = disturbance.tapStays || linksStay ? 3 : 2;
  EXPECT_TRUE(waitFor([&] { return ourStreams() == tapsAfter; }, milliseconds(5000)))
      << ourStreams() << " record streams after";
  ASSERT_TRUE(captureFor(*tap, disturbance.settle + 1.8));
  if (disturbance.undo) {
    disturbance.undo(subject);
    if (HasFatalFailure()) return;
    stages.push_back({"undone", true, position(*tap) + samplesIn(0.7)});
    EXPECT_TRUE(waitFor([&] { return ourStreams() == 3; }, milliseconds(5000))) << ourStreams() << " record streams undone";
    ASSERT_TRUE(captureFor(*tap, 2.5));
  }
  const size_t end = position(*tap);
  const double behind = secondsBehind(*tap);
  std::vector<int16_t> samples = finish(*tap);
  const std::vector<Seam> server = witness.seamsHeard(kSteady.frequency);
  for (const Stage& stage : stages) {
    auto part = stretch(samples, stage.from, samplesIn(1.3));
    const double disturbedLevel = toneLevelDbfs(part, kRate, kDisturbed.frequency);
    const double steadyLevel = toneLevelDbfs(part, kRate, kSteady.frequency);
    // A stretch where the server itself lost the steady app (a second client heard the same
    // seam) says nothing of the capture's level.
    auto at = [&](size_t sample) {
      return readyAt + std::chrono::microseconds(int64_t(double(sample) / kRate * 1e6));
    };
    const bool serversLoss = seamNear(server, at(stage.from), at(stage.from + samplesIn(1.3)));
    std::printf("[ disturb  ] %s %s, %s: the disturbed app at %.2f dBFS (plays at %.2f), the steady one at %.2f dBFS%s\n",
                serverKind().c_str(), disturbance.name, stage.name, disturbedLevel, kDisturbed.dbfs(), steadyLevel,
                serversLoss ? " (the server lost it here: a second client heard the same seam)" : "");
    expectTone(disturbedLevel, kDisturbed, stage.disturbedPlays, std::string("the disturbed app ") + stage.name);
    if (!serversLoss) expectTone(steadyLevel, kSteady, true, std::string("the steady app ") + stage.name);
  }
  std::printf("[ disturb  ] %s %s: count %+.3f s against the time since ready\n", serverKind().c_str(),
              disturbance.name, -behind);
  expectNoSeamOfTheCaptures(disturbance.name, stretch(samples, steadyFrom, end - steadyFrom), kRate,
                            readyAt + std::chrono::microseconds(int64_t(double(steadyFrom) / kRate * 1e6)),
                            kSteady.frequency, witness);
  // The count follows time: a paused or gone app holds nothing back.
  EXPECT_LT(std::fabs(behind), 0.3) << "seconds behind the time since ready";
}

INSTANTIATE_TEST_SUITE_P(
    , Disturbances,
    testing::Values(
        // On PipeWire a player that named its sink keeps it: paplay names none, so it follows
        // the default and can be moved.
        Disturbance{"moved_away_and_back", false,
                    [](Subject& subject) {
                      ASSERT_NE(subject.server.loadNullSink("second_sink", subject.server.rate()), "");
                      ASSERT_TRUE(waitFor([&] { return sinkIndexOn(subject.server, "second_sink") != PA_INVALID_INDEX; }));
                      moveTo(subject, "second_sink");
                    },
                    [](Subject& subject) { moveTo(subject, subject.server.sinkName()); }, true},
        // Onto an output that already plays, whose state does not change: on PipeWire no
        // event at all tells the capture's connection of the move.
        Disturbance{"moved_to_a_busy_output_and_back", false,
                    [](Subject& subject) {
                      ASSERT_NE(subject.server.loadNullSink("second_sink", subject.server.rate()), "");
                      ASSERT_TRUE(waitFor([&] { return sinkIndexOn(subject.server, "second_sink") != PA_INVALID_INDEX; }));
                      subject.elsewhere = subject.server.play(subject.server.makeTone("elsewhere", 3000, 0.1, 60), "second_sink");
                      ASSERT_TRUE(waitFor([&] {
                        const nlohmann::json sink = sinkOn(subject.server, "second_sink");
                        return sink.is_object() && sink.value("state", "") == "RUNNING";
                      }));
                      moveTo(subject, "second_sink");
                    },
                    [](Subject& subject) { moveTo(subject, subject.server.sinkName()); }, true},
        Disturbance{"killed", false,
                    [](Subject& subject) {
                      subject.process->sendSignal(SIGKILL);
                      ASSERT_TRUE(subject.process->waitExit());
                    },
                    nullptr, true},
        Disturbance{"stopped", false, [](Subject& subject) { subject.process->sendSignal(SIGSTOP); },
                    [](Subject& subject) { subject.process->sendSignal(SIGCONT); }, true, 2.7, true},
        Disturbance{"corked", true, [](Subject& subject) { ASSERT_TRUE(subject.corkable->cork(true)); },
                    [](Subject& subject) { ASSERT_TRUE(subject.corkable->cork(false)); }, true}),
    [](const testing::TestParamInfo<Disturbance>& info) { return std::string(info.param.name); });

// On PipeWire the taps go on connections of their own, a few on each: its pulse server sends
// many record streams over one connection in bursts, seconds apart for some. The clock stays
// on the main connection, and a connection is made only when a tap needs it: one app, one
// extra connection; more apps at once, never more than two taps on one. PulseAudio sends them
// on time: every stream on the main connection.
TEST_F(ProcessTapTest, TheTapsAreSpreadOverConnectionsOfTheirOwnOnPipeWireOnly) {
  constexpr size_t kLater = 5;
  const std::string file = toneFile(kToneA, 60);
  std::vector<std::unique_ptr<ChildProcess>> players;
  players.push_back(server.play(file));
  ASSERT_TRUE(waitForAppsOnTheSink(1));
  auto tap = startTap();
  ASSERT_TRUE(waitFor([&] { return ourStreams() == 2; })) << ourStreams() << " record streams";
  // The streams of each of our clients, the clock's under "clock", and how many clients we have.
  struct Spread {
    std::map<std::string, size_t> tapsPerClient;
    std::string clockClient;
    size_t clients = 0;
  };
  auto spread = [&] {
    Spread found;
    nlohmann::json outputs =
        nlohmann::json::parse(server.pactl({"-f", "json", "list", "source-outputs"}).output, nullptr, false);
    for (const auto& output : outputs.is_array() ? outputs : nlohmann::json::array()) {
      if (!output.contains("properties") || output["properties"].value("application.name", "") != "audio-tap") continue;
      const std::string client = output.value("client", nlohmann::json()).dump();
      if (output["properties"].value("media.name", "") == "capture") {
        found.clockClient = client;
      } else {
        ++found.tapsPerClient[client];
      }
    }
    nlohmann::json clients = nlohmann::json::parse(server.pactl({"-f", "json", "list", "clients"}).output, nullptr, false);
    for (const auto& client : clients.is_array() ? clients : nlohmann::json::array()) {
      if (client.contains("properties") && client["properties"].value("application.name", "") == "audio-tap") ++found.clients;
    }
    return found;
  };
  Spread one = spread();
  EXPECT_NE(one.clockClient, "");
  EXPECT_EQ(one.clients, onPipeWire() ? 2u : 1u) << "connections with one app";
  EXPECT_EQ(one.tapsPerClient.count(one.clockClient), onPipeWire() ? 0u : 1u);

  for (size_t i = 0; i < kLater; ++i) players.push_back(server.play(file));
  ASSERT_TRUE(waitFor([&] { return ourStreams() == kLater + 2; })) << ourStreams() << " record streams";
  Spread all = spread();
  if (!onPipeWire()) {
    EXPECT_EQ(all.tapsPerClient.size(), 1u);
    EXPECT_EQ(all.tapsPerClient[all.clockClient], kLater + 1);
    finish(*tap);
    return;
  }
  EXPECT_EQ(all.tapsPerClient.count(all.clockClient), 0u) << "a tap on the clock's connection";
  EXPECT_LE(all.clients, 1 + 4u);
  for (const auto& [client, taps] : all.tapsPerClient) EXPECT_LE(taps, 2u) << "client " << client;
  finish(*tap);
}

// A steady 440 Hz tone from one app while five others, each with half a second of a 3000 Hz
// tone, start and stop one after another: the steady tone's phase and level run on without a
// step, and each of the others is heard.
TEST_F(ProcessTapTest, ASteadyTonesPhaseAndLevelRunOnWhileOtherAppsStartAndStop) {
  constexpr Tone kOther{3000, 0.1};
  constexpr int kOthers = 5;
  auto steady = server.play(toneFile(kToneA, 60));
  ASSERT_TRUE(waitForAppsOnTheSink(1));
  auto steadyInput = sinkInputOf(steady->pid());
  ASSERT_TRUE(steadyInput);
  SeamWitness witness(server, steadyInput->index);
  ASSERT_TRUE(witness.recorder().waitForStdoutBytes(3200));
  auto tap = startTap();
  const std::optional<size_t> sound = waitForSound(*tap);
  ASSERT_TRUE(sound);
  const size_t steadyFrom = *sound + samplesIn(0.2);
  ASSERT_TRUE(tap->waitForStdoutBytes(2 * (steadyFrom + samplesIn(0.5))));
  const std::string otherFile = toneFile(kOther, 0.5);
  for (int i = 0; i < kOthers; ++i) {
    auto other = server.play(otherFile);
    ASSERT_EQ(other->waitExit(), ExitResult::exited(0)) << other->stderrText();
    ASSERT_TRUE(captureFor(*tap, 0.3));
  }
  ASSERT_TRUE(captureFor(*tap, 1));
  const size_t end = position(*tap);
  std::vector<int16_t> samples = finish(*tap);

  auto part = stretch(samples, steadyFrom, end - steadyFrom);
  // Each other is heard: a run of blocks that hold it at its level (ten blocks each, less
  // what its start loses and the blocks that hold only part of it).
  std::vector<size_t> runs;
  bool inRun = false;
  for (size_t start = 0; start + kBlock <= part.size(); start += kBlock) {
    const SineFit fit = fitSine(part.subspan(start, kBlock), kRate, kOther.frequency);
    const bool heard = std::fabs(20 * std::log10(fit.amplitude / 32768) - kOther.dbfs()) < 0.5;
    if (heard && !inRun) runs.push_back(0);
    if (heard) ++runs.back();
    inRun = heard;
  }
  std::string lengths;
  for (size_t run : runs) lengths += " " + std::to_string(run);
  std::printf("[ steady   ] %s: the others heard in runs of%s blocks\n", serverKind().c_str(), lengths.c_str());
  size_t heardBlocks = 0;
  for (size_t run : runs) heardBlocks += run;
  EXPECT_GE(runs.size(), size_t(kOthers)) << lengths;
  EXPECT_LE(runs.size(), size_t(kOthers)) << lengths;
  EXPECT_GE(heardBlocks, size_t(kOthers) * 6) << lengths;
  EXPECT_NEAR(toneLevelDbfs(part, kRate, kToneA.frequency), kToneA.dbfs(), kLevelTolerance);
  expectNoSeamOfTheCaptures("others coming and going", part, kRate,
                            readyAt + std::chrono::microseconds(int64_t(double(steadyFrom) / kRate * 1e6)),
                            kToneA.frequency, witness);
}

}  // namespace
