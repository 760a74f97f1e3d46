/*
 * Checks how JSON text becomes a Scenario: the defaults of fields left out, the accepted spellings
 * of codes, the order of lists, and the one-line error for input that is refused. Text goes in
 * directly through parseScenario, by way of parsed, or from disk through loadScenarioFile, which
 * the tests use where the path or a file beside the scenario matters. Either way the outcome is a
 * ScenarioLoad with a scenario or an error text. Tests of good input read the scenario's fields;
 * tests of refusals compare the beginning of the error, which carries the file's path and then the
 * key.
 */
#include "platform/hardware/sim/scenario.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

namespace {

// AUDIO_TAP_FIXTURES has to be defined by the build as a string; the conversion to std::string
// lets the rest be joined with +.
const std::string kScenarios = std::string(AUDIO_TAP_FIXTURES) + "/scenarios/";

// A folder of its own under the test temp folder, for files a case writes.
std::string freshFolder() {
  // mkdtemp overwrites the six X characters in this buffer with a unique suffix, so after the call
  // the pattern itself is the folder's path.
  std::string pattern = testing::TempDir() + "scenario_XXXXXX";
  const char* made = mkdtemp(pattern.data());
  EXPECT_NE(made, nullptr);
  return pattern;
}

// Binary mode keeps the bytes as given, and the stream closes when the function returns, so a load
// that follows sees the whole content.
void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

// For input that should be good. A refusal fails the test with its error text, yet a default
// Scenario is returned so the caller's field checks can run without touching an empty optional.
Scenario parsed(const std::string& text) {
  ScenarioLoad load = parseScenario(text, "inline.json", "");
  EXPECT_TRUE(load.scenario) << load.error;
  return load.scenario.value_or(Scenario{});
}

TEST(ScenarioTest, EmptyObjectGivesTheDocumentedDefaults) {
  Scenario s = parsed("{}");
  EXPECT_EQ(s.outputDevice.id, 73u);
  EXPECT_EQ(s.outputDevice.uid, "SimSpeakers");
  EXPECT_EQ(s.outputDevice.nominalSampleRate, 48000);
  EXPECT_EQ(s.tapFormat.mSampleRate, 48000);
  EXPECT_EQ(s.tapFormat.mFormatID, fourCC("lpcm"));
  // Flags 9 are float (1) and packed (8); with one channel of 32 bits that gives the 4 bytes per
  // frame and per packet checked here.
  EXPECT_EQ(s.tapFormat.mFormatFlags, 9u);
  EXPECT_EQ(s.tapFormat.mBytesPerPacket, 4u);
  EXPECT_EQ(s.tapFormat.mFramesPerPacket, 1u);
  EXPECT_EQ(s.tapFormat.mBytesPerFrame, 4u);
  EXPECT_EQ(s.tapFormat.mChannelsPerFrame, 1u);
  EXPECT_EQ(s.tapFormat.mBitsPerChannel, 32u);
  EXPECT_EQ(s.aggregate.nominalSampleRate, 48000);
  EXPECT_EQ(s.aggregate.inputBuffers, 1u);
  // 480 frames at 48000 per second make a cycle of 10 ms.
  EXPECT_EQ(s.io.framesPerCycle, 480u);
  EXPECT_EQ(s.io.cycleRate, 48000);
  EXPECT_EQ(s.io.leadingBuffers, 0u);
  EXPECT_EQ(s.io.signal.kind, SimSignal::Kind::Sine);
  EXPECT_EQ(s.io.signal.frequency, 1000);
  EXPECT_EQ(s.io.signal.level, -6);
  // A scenario that says nothing about them has no pauses, no faults and no changes.
  EXPECT_TRUE(s.io.pauses.empty());
  EXPECT_TRUE(s.fail.empty());
  EXPECT_FALSE(s.emptyUID);
  EXPECT_TRUE(s.changes.empty());
  EXPECT_TRUE(s.processes.empty());
}

TEST(ScenarioTest, ProcessesInTheirOrder) {
  Scenario s = parsed(R"({"processes":[{"pid":4242},{"pid":7,"playing":false},{"pid":2147483647,"playing":true}]})");
  ASSERT_EQ(s.processes.size(), 3u);
  EXPECT_EQ(s.processes[0].pid, 4242);
  // The first entry leaves playing out, so it defaults to true.
  EXPECT_TRUE(s.processes[0].playing);
  EXPECT_EQ(s.processes[1].pid, 7);
  EXPECT_FALSE(s.processes[1].playing);
  // 2147483647 is the largest pid accepted; the refusals below try one more.
  EXPECT_EQ(s.processes[2].pid, 2147483647);
  EXPECT_TRUE(s.processes[2].playing);
  EXPECT_TRUE(parsed(R"({"processes":[]})").processes.empty());
}

TEST(ScenarioTest, FullExampleFileIsRead) {
  ScenarioLoad load = loadScenarioFile(kScenarios + "example.json");
  // ASSERT, because the next line dereferences the optional.
  ASSERT_TRUE(load.scenario) << load.error;
  const Scenario& s = *load.scenario;
  // The expected values from here on mirror example.json, so the two have to be changed together.
  ASSERT_EQ(s.io.pauses.size(), 1u);
  EXPECT_EQ(s.io.pauses[0].at, 2.0);
  EXPECT_EQ(s.io.pauses[0].seconds, 0.5);
  ASSERT_EQ(s.fail.size(), 2u);
  // at throws for a missing key, which gtest reports as a failure of this test; the map is const
  // here, so operator[] would not compile.
  EXPECT_EQ(s.fail.at(SimCall::CreateProcessTap), 560947818);
  EXPECT_EQ(s.fail.at(SimCall::TranslatePID), OSStatus(fourCC("nope")));
  ASSERT_EQ(s.processes.size(), 2u);
  EXPECT_EQ(s.processes[0].pid, 4242);
  EXPECT_TRUE(s.processes[0].playing);
  EXPECT_EQ(s.processes[1].pid, 4310);
  EXPECT_FALSE(s.processes[1].playing);
  ASSERT_EQ(s.changes.size(), 1u);
  EXPECT_EQ(s.changes[0].at, 1.5);
  EXPECT_EQ(s.changes[0].object, SimObject::OutputDevice);
  EXPECT_EQ(s.changes[0].selector, fourCC("nsrt"));
}

TEST(ScenarioTest, CodesAsFourCharactersOrNumbers) {
  struct Case {
    std::string json;
    uint32_t formatID;
    OSStatus failStatus;
  };
  // The spellings must agree: "lpcm" and 1819304813 are both 0x6C70636D. A status may also be
  // negative, as -50 is, and 2003329396 still fits a signed 32-bit value.
  const Case cases[] = {
      {R"({"tapFormat":{"mFormatID":"lpcm"},"fail":{"startDevice":"nope"}})", 0x6C70636D, OSStatus(0x6E6F7065)},
      {R"({"tapFormat":{"mFormatID":1819304813},"fail":{"startDevice":-50}})", 0x6C70636D, -50},
      {R"({"tapFormat":{"mFormatID":"aac "},"fail":{"startDevice":2003329396}})", fourCC("aac "), 2003329396},
  };
  for (const Case& c : cases) {
    Scenario s = parsed(c.json);
    EXPECT_EQ(s.tapFormat.mFormatID, c.formatID) << c.json;
    EXPECT_EQ(s.fail.at(SimCall::StartDevice), c.failStatus) << c.json;
  }
}

TEST(ScenarioTest, ChangesAreOrderedByTime) {
  // Listed at 2, 0.5 and 1 seconds; the result has to come out as 0.5, 1 and 2, that is system,
  // aggregate, tap.
  Scenario s = parsed(R"({"changes":[{"at":2,"object":"tap","selector":"tfmt"},
                                     {"at":0.5,"object":"system","selector":"dOut"},
                                     {"at":1,"object":"aggregate","selector":"nsrt"}]})");
  ASSERT_EQ(s.changes.size(), 3u);
  EXPECT_EQ(s.changes[0].selector, fourCC("dOut"));
  EXPECT_EQ(s.changes[1].object, SimObject::Aggregate);
  EXPECT_EQ(s.changes[2].object, SimObject::Tap);
}

TEST(ScenarioTest, SignalFileIsFoundBesideTheScenario) {
  std::string folder = freshFolder();
  writeFile(folder + "/tone.raw", std::string("\x01\x02\x03\x04", 4));
  // The path is relative and must be resolved against the folder of s.json, not the folder the
  // test runs in.
  writeFile(folder + "/s.json", R"({"io":{"signal":{"kind":"file","path":"tone.raw"}}})");
  ScenarioLoad load = loadScenarioFile(folder + "/s.json");
  ASSERT_TRUE(load.scenario) << load.error;
  EXPECT_EQ(load.scenario->io.signal.kind, SimSignal::Kind::File);
  EXPECT_EQ(load.scenario->io.signal.samples, (std::vector<uint8_t>{1, 2, 3, 4}));
}

// Every refusal names the file and, where there is one, the key.
TEST(ScenarioTest, RefusalsNameTheFileAndTheKey) {
  struct Case {
    const char* name;
    // None and an empty string are different cases: the first creates no file, the second creates
    // one with no bytes.
    std::optional<std::string> content;  // none: the file does not exist
    std::string expected;                // what follows "scenario <file>: "
  };
  // Several limits are tried just past their edge: 2147483648 for a pid, 4294967296 for a 32-bit
  // code, 65 separate channels. The oversized cycle multiplies out to 1048576 frames x 64 bytes =
  // 67108864 bytes. Flags 41 are 9 plus 32, which marks non-interleaved samples.
  const Case cases[] = {
      {"missing file", std::nullopt, "cannot read: No such file or directory"},
      {"not JSON", R"({"io": {"framesPerCycle": 480,})", "not JSON: "},
      {"empty file", "", "not JSON: "},
      {"top level not an object", "[1, 2]", "expected a JSON object at the top level"},
      {"number as text", R"({"io":{"framesPerCycle":"480"}})", "io.framesPerCycle: expected a number"},
      {"fractional frames", R"({"io":{"framesPerCycle":480.5}})", "io.framesPerCycle: expected a whole number"},
      {"zero frames", R"({"io":{"framesPerCycle":0}})", "io.framesPerCycle: expected a whole number from 1"},
      {"zero cycle rate", R"({"io":{"cycleRate":0}})", "io.cycleRate: expected a number of frames per second"},
      {"uid as number", R"({"outputDevice":{"uid":5}})", "outputDevice.uid: expected a text"},
      {"id negative", R"({"outputDevice":{"id":-3}})", "outputDevice.id: expected a whole number from 0"},
      {"id of the system", R"({"outputDevice":{"id":1}})", "outputDevice.id: 1 is the system object"},
      {"rate as text", R"({"aggregate":{"nominalSampleRate":"48000"}})", "aggregate.nominalSampleRate: expected a number"},
      {"emptyUID as text", R"({"emptyUID":"yes"})", "emptyUID: expected true or false"},
      {"format id of three", R"({"tapFormat":{"mFormatID":"lpc"}})", "tapFormat.mFormatID: expected four characters or a number"},
      {"format id as bool", R"({"tapFormat":{"mFormatID":true}})", "tapFormat.mFormatID: expected four characters or a number"},
      {"format id too big", R"({"tapFormat":{"mFormatID":4294967296}})", "tapFormat.mFormatID: expected four characters"},
      {"flags as text", R"({"tapFormat":{"mFormatFlags":"9"}})", "tapFormat.mFormatFlags: expected a number"},
      {"tap format a list", R"({"tapFormat":[]})", "tapFormat: expected an object"},
      {"pauses an object", R"({"io":{"pauses":{}}})", "io.pauses: expected a list"},
      {"pause at as text", R"({"io":{"pauses":[{"at":1},{"at":"2"}]}})", "io.pauses[1].at: expected a number"},
      {"pause negative", R"({"io":{"pauses":[{"at":1,"seconds":-1}]}})", "io.pauses[0].seconds: expected a number of seconds"},
      {"signal kind", R"({"io":{"signal":{"kind":"noise"}}})", "io.signal.kind: expected \"sine\", \"silence\" or \"file\""},
      {"signal level", R"({"io":{"signal":{"level":null}}})", "io.signal.level: expected a number"},
      {"signal file missing", R"({"io":{"signal":{"kind":"file","path":"absent.raw"}}})", "io.signal.path: cannot read "},
      {"signal file without path", R"({"io":{"signal":{"kind":"file"}}})", "io.signal.path: a file signal needs"},
      {"fail unknown call", R"({"fail":{"createTap":1}})", "fail.createTap: unknown call"},
      {"fail fraction", R"({"fail":{"startDevice":1.5}})", "fail.startDevice: expected a whole number"},
      {"fail as bool", R"({"fail":{"startDevice":true}})", "fail.startDevice: expected a status"},
      {"processes an object", R"({"processes":{"pid":1}})", "processes: expected a list"},
      {"process without pid", R"({"processes":[{"playing":true}]})", "processes[0].pid: missing"},
      {"process pid zero", R"({"processes":[{"pid":0}]})", "processes[0].pid: expected a whole number from 1 to 2147483647"},
      {"process pid negative", R"({"processes":[{"pid":-4}]})", "processes[0].pid: expected a whole number from 1"},
      {"process pid too large", R"({"processes":[{"pid":2147483648}]})", "processes[0].pid: expected a whole number from 1"},
      {"process pid fraction", R"({"processes":[{"pid":1.5}]})", "processes[0].pid: expected a whole number"},
      {"process pid as text", R"({"processes":[{"pid":"12"}]})", "processes[0].pid: expected a number"},
      {"process named twice", R"({"processes":[{"pid":12},{"pid":13},{"pid":12}]})", "processes[2].pid: named twice"},
      {"process playing as text", R"({"processes":[{"pid":12,"playing":"yes"}]})", "processes[0].playing: expected true or false"},
      {"process unknown key", R"({"processes":[{"pid":12,"name":"app"}]})", "processes[0].name: unknown key"},
      {"process not an object", R"({"processes":[12]})", "processes[0]: expected an object"},
      {"too many processes", [] {
         std::string list;
         // 4097 entries are one over the limit. The pids run from 1 to 4097 with no repeat, so the
         // refusal can come from the count and not from "named twice".
         for (int pid = 1; pid <= 4097; ++pid) list += (pid > 1 ? "," : "") + std::string(R"({"pid":)") + std::to_string(pid) + "}";
         return R"({"processes":[)" + list + "]}";
       }(), "processes: at most 4096 processes"},
      {"changes an object", R"({"changes":{}})", "changes: expected a list"},
      {"change object", R"({"changes":[{"at":1,"object":"speaker","selector":"nsrt"}]})", "changes[0].object: expected \"system\""},
      {"change selector missing", R"({"changes":[{"at":1,"object":"tap"}]})", "changes[0].selector: missing"},
      {"change selector of five", R"({"changes":[{"object":"tap","selector":"tfmts"}]})", "changes[0].selector: expected four characters"},
      {"unknown key", R"({"io":{"framesPerCycles":480}})", "io.framesPerCycles: unknown key"},
      {"unknown top-level key", R"({"output":{}})", "output: unknown key"},
      {"cycle too large", R"({"io":{"framesPerCycle":1048576},"tapFormat":{"mBytesPerFrame":64}})", "io.framesPerCycle: a cycle of"},
      {"too many separate channels", R"({"tapFormat":{"mFormatFlags":41,"mChannelsPerFrame":65}})", "tapFormat.mChannelsPerFrame: at most 64"},
  };
  std::string folder = freshFolder();
  // The counter gives each case its own path in a new folder, so the file of the first case surely
  // does not exist.
  int n = 0;
  for (const Case& c : cases) {
    std::string path = folder + "/case" + std::to_string(n++) + ".json";
    if (c.content) writeFile(path, *c.content);
    ScenarioLoad load = loadScenarioFile(path);
    EXPECT_FALSE(load.scenario) << c.name;
    const std::string prefix = "scenario " + path + ": ";
    // rfind with position 0 looks at the very start of the text, so this is a "starts with" test;
    // the expected text may stop before the end of the message.
    EXPECT_EQ(load.error.rfind(prefix + c.expected, 0), 0u) << c.name << "\n  got: " << load.error;
    // The error has to stay on one line, also for JSON syntax errors, whose details may follow
    // "not JSON: ".
    EXPECT_EQ(load.error.find('\n'), std::string::npos) << c.name;
  }
}

// The same kind of refusal on files kept with the tests. Both errors must contain the full path;
// wrong_type.json must also name the key, which its second load checks.
TEST(ScenarioTest, FixtureFilesWithFaults) {
  for (const char* name : {"not_json.json", "wrong_type.json"}) {
    ScenarioLoad load = loadScenarioFile(kScenarios + name);
    EXPECT_FALSE(load.scenario);
    EXPECT_NE(load.error.find(kScenarios + name), std::string::npos) << load.error;
  }
  EXPECT_NE(loadScenarioFile(kScenarios + "wrong_type.json").error.find("io.framesPerCycle: expected a number"),
            std::string::npos);
}

}  // namespace
