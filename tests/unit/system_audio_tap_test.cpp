// SystemAudioTap against the simulated hardware: what start() asks of the hardware and in which
// order, the descriptions it builds, and the once-only teardown of stop().
#include "capture/system_audio_tap.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "app/globals.h"
#include "app/options.h"
#include "platform/hardware/sim/simulated_hardware.h"
#include "platform/hardware/status_codes.h"

namespace {

// Members are destroyed in reverse order, so the capture goes before the hardware it was built on.
// The hardware sits behind a pointer, so its address stays the same when a Started is returned by
// value.
struct Started {
  std::unique_ptr<SimulatedHardware> hardware;
  std::shared_ptr<SystemAudioTap> capture;
  std::string stderrText;
};

// The 36-character upper-case form of a version-4 UUID.
bool isUuidText(const std::string& text) {
  // Checked first because the fixed indexes 14 and 19 below are read without a further bounds
  // check.
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    // Hyphens at these four indexes split the text into groups of 8, 4, 4, 4 and 12 digits.
    // Lower-case hex digits are rejected.
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = text[i];
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  // Index 14 opens the third group and holds the version digit. Index 19 opens the fourth group,
  // whose top two bits must be 10, which leaves 8, 9, A or B.
  return text[14] == '4' && std::string("89AB").find(text[19]) != std::string::npos;
}

// The options are global, so a test calls setArguments() before this. The function suits starts
// that succeed: while stderr is captured it is diverted to a file, so a death test could not match
// an error message written here. Tests of a failing start therefore call start() directly.
Started startOn(Scenario scenario) {
  Started s;
  s.hardware = std::make_unique<SimulatedHardware>(std::move(scenario));
  s.capture = std::make_shared<SystemAudioTap>(*s.hardware);
  testing::internal::CaptureStderr();
  s.capture->start();
  s.stderrText = testing::internal::GetCapturedStderr();
  return s;
}

// A file the call log of a death test's child goes to, read back by the parent. The
// "threadsafe" style runs the child as a new execution of this program that runs the test
// again up to the death test, so the child cannot inherit the parent's descriptor: both name
// the file after the parent's pid. The parent makes it empty and removes it; the child
// appends.
class TempLog {
 public:
  TempLog() {
    const bool child = testing::internal::InDeathTestChild();
    // All logs of one parent share this name. With parent pid 500, both processes open a file
    // ending in "system_audio_tap_test.500.log".
    path_ = testing::TempDir() + "system_audio_tap_test." + std::to_string(child ? getppid() : getpid()) + ".log";
    // The parent truncates on each construction, so every case of a loop begins with an empty log.
    // A child also constructs logs for the cases it passes on the way to its own, and must not
    // empty the file then.
    fd_ = open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (child ? 0 : O_TRUNC), 0600);
    // A constructor cannot use ASSERT_GE, because the fatal form returns from the function with a
    // value expression.
    EXPECT_GE(fd_, 0) << path_;
    owner_ = !child;
  }
  ~TempLog() {
    close(fd_);
    // A child that leaves an earlier loop case destroys that case's log too. Removing the file
    // there would take away the name the parent reads later.
    if (owner_) unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  // Opens the file by name on each call, so it sees what the child appended after the parent's own
  // open. A file that cannot be opened yields an empty list, the same as a log with no calls.
  std::vector<std::string> lines() const {
    std::ifstream in(path_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool owner_ = true;
};

class SystemAudioTapTest : public testing::Test {
 protected:
  // Both settings are global and outlive a test, so they are reset here before each one. The 16000
  // reappears as outputSampleRate in the ready event.
  void SetUp() override {
    targetSampleRate = 16000;
    setArguments({"audio-tap"});
  }
};

TEST_F(SystemAudioTapTest, StartBuildsTheCaptureInOrderAndWritesReady) {
  Started s = startOn(Scenario{});
  // The whole log is compared, so an extra call fails as well as a missing one. Results feed later
  // calls: 73 from the first read is asked for its UID, tap 100 for its format, and aggregate 101
  // gets IO proc 1, which is then started.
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

  // parse() throws if stderr holds anything besides one JSON value, so a stray diagnostic line
  // also fails the test.
  const nlohmann::json ready = nlohmann::json::parse(s.stderrText);
  EXPECT_EQ(ready, (nlohmann::json{{"event", "ready"},
                                   {"inputSampleRate", 48000.0},
                                   {"tapSampleRate", 48000.0},
                                   {"inputChannels", 1},
                                   {"aggregateInputBuffers", 1},
                                   {"outputSampleRate", 16000.0},
                                   {"outputDevice", "SimSpeakers"}}));
  // The JSON library treats 48000 and 48000.0 as equal, so the comparison above would accept
  // either form. These checks pin which fields are written with a fraction and which as integers.
  for (const char* key : {"inputSampleRate", "tapSampleRate", "outputSampleRate"}) {
    EXPECT_TRUE(ready[key].is_number_float()) << key;
  }
  for (const char* key : {"inputChannels", "aggregateInputBuffers"}) EXPECT_TRUE(ready[key].is_number_integer()) << key;
}

TEST_F(SystemAudioTapTest, TheDescriptionsCarryFreshUuidsThatTieTheTapIn) {
  Scenario scenario;
  // The quotes check that a UID with special characters reaches the descriptions unchanged.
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
    // The aggregate has an identifier of its own; the tap's UUID appears in its tap list instead,
    // as checked below.
    EXPECT_NE(aggregate.uid, tap.uuid.text());
    EXPECT_EQ(aggregate.master, scenario.outputDevice.uid);
    EXPECT_TRUE(aggregate.isPrivate);
    EXPECT_FALSE(aggregate.stacked);
    EXPECT_TRUE(aggregate.tapAutoStart);
    // Fatal, since the next line indexes the first element.
    ASSERT_EQ(aggregate.subdevices.size(), 1u);
    EXPECT_EQ(aggregate.subdevices[0].uid, scenario.outputDevice.uid);
    ASSERT_EQ(aggregate.taps.size(), 1u);
    EXPECT_TRUE(aggregate.taps[0].drift);
    EXPECT_EQ(aggregate.taps[0].uid, tap.uuid.text());
    EXPECT_TRUE(isUuidText(aggregate.taps[0].uid)) << aggregate.taps[0].uid;
  }
  // A fixed identifier would pass every check within one start. Two starts on the same scenario
  // show that they are generated anew.
  EXPECT_NE(first.hardware->lastAggregateDescription()->uid, second.hardware->lastAggregateDescription()->uid);
  EXPECT_NE(first.hardware->lastTapDescription()->uuid, second.hardware->lastTapDescription()->uuid);
}

// ---- process lists ----

// Processes the hardware knows: objects 1000, 1001 and 1002.
Scenario withProcesses() {
  Scenario scenario;
  // Position decides the object: 4242 becomes 1000, 4343 becomes 1001 and 5000 becomes 1002.
  scenario.processes = {{4242, true}, {4343, true}, {5000, false}};
  return scenario;
}

using Objects = std::vector<AudioObjectID>;

// What the options make of the tap description, each pid through 'id2p' of the system object.
TEST_F(SystemAudioTapTest, ProcessListsBecomeTheTapDescriptionsProcessObjects) {
  // Giving an include list makes the tap non-global even if no pid in it resolves. The lists are
  // independent: 4343 in both appears as 1001 in both, not subtracted. Object order follows pid
  // order, so "4343,4242" gives 1001, 1000.
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    bool global;
    Objects included, excluded;
  } cases[] = {
      {"no lists: every process", {}, true, {}, {}},
      {"exclude one", {"--exclude-pid", "4242"}, true, {}, {1000}},
      {"exclude several", {"--exclude-pid", "4343,4242"}, true, {}, {1001, 1000}},
      {"exclude an unknown pid: left out", {"--exclude-pid", "4242,9999"}, true, {}, {1000}},
      {"exclude only unknown pids: every process", {"--exclude-pid", "9999"}, true, {}, {}},
      {"include one", {"--include-pid", "4343"}, false, {1001}, {}},
      {"include one that is not playing", {"--include-pid", "5000"}, false, {1002}, {}},
      {"include an unknown pid: left out", {"--include-pid", "9999,4343"}, false, {1001}, {}},
      {"include only unknown pids: nothing, not everything", {"--include-pid", "9999,8888"}, false, {}, {}},
      {"both: include, then exclude",
       {"--exclude-pid", "4343", "--include-pid", "4242,4343"}, false, {1000, 1001}, {1001}},
      {"both, the include list unknown", {"--include-pid", "9999", "--exclude-pid", "4242"}, false, {}, {1000}},
      {"first occurrence counts", {"--exclude-pid", "4242", "--exclude-pid", "x", "--include-pid", "4343",
                                   "--include-pid", "4242"}, false, {1001}, {1000}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> arguments = {"audio-tap"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    // SetUp() runs once per test, not per case, so each case must replace the previous arguments
    // itself.
    setArguments(arguments);
    Started s = startOn(withProcesses());
    const TapDescription tap = *s.hardware->lastTapDescription();
    EXPECT_EQ(tap.global, c.global) << c.name;
    // The included list is compared only for a non-global tap.
    if (!c.global) {
      EXPECT_EQ(tap.includedProcesses, c.included) << c.name;
    }
    EXPECT_EQ(tap.excludedProcesses, c.excluded) << c.name;
    EXPECT_TRUE(tap.mono) << c.name;
    EXPECT_EQ(s.capture->tapID, 100u) << c.name;
    EXPECT_NE(s.stderrText.find("\"event\":\"ready\""), std::string::npos) << c.name << ": " << s.stderrText;
  }
}

// The translations come after the output device's UID and before the tap, one per pid in the
// order given, the include list first.
TEST_F(SystemAudioTapTest, ProcessListsAreTranslatedJustBeforeTheTap) {
  // The exclude option comes first here to show that option order does not matter. Pid 4343 is
  // translated once for each list. Unknown 77 still translates with status 0, and is then absent
  // from the exclude list of the tap.
  setArguments({"audio-tap", "--exclude-pid", "4343,77", "--include-pid", "4242,4343"});
  Started s = startOn(withProcesses());
  std::vector<std::string> log = s.hardware->callLog();
  // Two device reads, four translations and the tap creation make seven entries. The minimum keeps
  // a shorter log from being padded with empty strings.
  log.resize(std::min<size_t>(log.size(), 7));
  EXPECT_EQ(log, (std::vector<std::string>{
                     "getPropertyData object=1 selector=dOut status=0",
                     "getPropertyData object=73 selector=uid_ status=0",
                     "getPropertyData object=1 selector=id2p qualifier=4242 status=0",
                     "getPropertyData object=1 selector=id2p qualifier=4343 status=0",
                     "getPropertyData object=1 selector=id2p qualifier=4343 status=0",
                     "getPropertyData object=1 selector=id2p qualifier=77 status=0",
                     "createProcessTap include=[4242,4343] exclude=[4343] out=100 status=0",
                 }));
}

// A list that is not one ends setup before the first hardware call, as does an option with
// no value: running without the list would capture what the supervisor meant to leave out.
TEST_F(SystemAudioTapTest, AnInvalidProcessListEndsSetupBeforeAnyHardwareCall) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The cases cover text, a negative number, an empty item, an empty list, zero, and 2147483648,
  // one more than a signed 32-bit integer holds. A valid list beside an invalid one does not
  // rescue the setup.
  const std::vector<std::string> cases[] = {
      {"--exclude-pid", "abc"},
      {"--exclude-pid", "12,-3"},
      {"--include-pid", "1,,2"},
      {"--include-pid", ""},
      {"--exclude-pid", "4242", "--include-pid", "0"},
      {"--include-pid", "4242", "--exclude-pid", "2147483648"},
      {"--exclude-pid", "", "--exclude-pid", "4242"},  // the first occurrence counts
      {"--exclude-pid"},
      {"--include-pid", "--exclude-pid", "4242"},  // the include list is "--exclude-pid"
      {"--sample-rate", "8000", "--include-pid"},
  };
  for (const auto& options : cases) {
    std::vector<std::string> arguments = {"audio-tap"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    // The re-executed child runs this line too, so it reaches the death test with the same options
    // without being passed them.
    setArguments(arguments);
    TempLog log;
    // The pattern is anchored at both ends, so the error line must be all that the child writes to
    // stderr. Its status is 0, as no hardware call has failed.
    EXPECT_EXIT(
        {
          SimulatedHardware hardware(withProcesses());
          hardware.appendCallLogTo(log.fd());
          std::make_shared<SystemAudioTap>(hardware)->start();
        },
        testing::ExitedWithCode(2), "^\\{\"event\":\"error\",\"message\":\"Invalid process list\",\"status\":0\\}\n$")
        << testing::PrintToString(options);
    EXPECT_TRUE(log.lines().empty()) << testing::PrintToString(options);
  }
}

// A translation that fails cannot be honoured: setup ends, with nothing to tear down yet.
TEST_F(SystemAudioTapTest, AFailedTranslationEndsSetupBeforeTheTap) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  setArguments({"audio-tap", "--exclude-pid", "4242"});
  Scenario scenario = withProcesses();
  // The failing status is 1852797029 in decimal, expected both in the error message and in the log
  // entry.
  scenario.fail[SimCall::TranslatePID] = kAudioHardwareIllegalOperationError;
  TempLog log;
  EXPECT_EXIT(
      {
        SimulatedHardware hardware(scenario);
        hardware.appendCallLogTo(log.fd());
        std::make_shared<SystemAudioTap>(hardware)->start();
      },
      testing::ExitedWithCode(2),
      "Could not create system audio tap \\(permission denied\\?\\)\",\"status\":1852797029");
  // The log ends at the failed translation: no tap is created and no destroy call follows.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "getPropertyData object=1 selector=dOut status=0",
                             "getPropertyData object=73 selector=uid_ status=0",
                             "getPropertyData object=1 selector=id2p qualifier=4242 status=1852797029",
                         }));
}

// Two contexts stop at once: the teardown runs once, in reverse order of creation. The loser
// ends the process without waiting, so the log may stop early, but never repeats a call.
TEST_F(SystemAudioTapTest, ConcurrentStopsTearDownOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempLog log;
  // The log is attached after startOn(), so it holds teardown calls alone. Either thread may end
  // the process first, hence exit code 0 or 3. If stop() returned, destroying the unjoined thread
  // would abort the child and fail the exit check.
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
  // Fatal, because the line below would otherwise step past the end of the expected list.
  ASSERT_LE(lines.size(), teardown.size());
  // Compares with a prefix of equal length: two logged lines must be the first two teardown calls,
  // and an empty log passes.
  EXPECT_EQ(lines, std::vector<std::string>(teardown.begin(), teardown.begin() + long(lines.size())));
}

// With nothing created there is nothing to release, yet stop() still ends the process with the
// code it was given.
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
