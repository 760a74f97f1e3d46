// Each way capture setup can fail: the one "error" line, exit status 2, and from the call log
// that exactly the objects that existed were destroyed, in reverse order, before the process
// ended. Bad rates on the command line end the same way, as an unsupported format.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/sim_run.h"

namespace {

// Makes one setup step fail for each table row, or passes a rate that cannot be used, and lets the
// tool end by itself. It must leave one JSON error line, no audio bytes and exit status 2. The
// call log is compared as a whole, so a missing, extra or misplaced call fails the test. Rows with
// an empty call list share one expected log, which the test builds itself.
struct FailureCase {
  const char* name;
  const char* scenario;
  std::vector<std::string> arguments;
  const char* message;
  int64_t status;
  std::vector<std::string> calls;  // the whole call log
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

// These log lines are tied together by their object numbers: createProcessTap gives out 100, which
// is then read for "tfmt" and destroyed, and createAggregateDevice gives out 101 in the same way.
// They must stay above kCases: strings at namespace scope are initialized in the order of their
// definitions, and kCases copies them while it is being built.
const std::string kReadDevice = "getPropertyData object=1 selector=dOut status=0";
const std::string kReadUID = "getPropertyData object=73 selector=uid_ status=0";
const std::string kCreateTap = "createProcessTap out=100 status=0";
const std::string kCreateAggregate = "createAggregateDevice out=101 status=0";
const std::string kReadFormat = "getPropertyData object=100 selector=tfmt status=0";
const std::string kReadRate = "getPropertyData object=101 selector=nsrt status=0";
const std::string kCreateProc = "createIOProcIDWithBlock object=101 out=1 status=0";
const std::string kDestroyAggregate = "destroyAggregateDevice object=101 status=0";
const std::string kDestroyTap = "destroyProcessTap object=100 status=0";

// 'nope' and 'stop' as the status numbers the error line carries.
constexpr int64_t kNope = 0x6E6F7065;
// The first character is the highest byte: 0x73 's', 0x74 't', 0x6F 'o', 0x70 'p'. The log shows
// the number in decimal, as status=1937010544.
constexpr int64_t kStop = 0x73746F70;


// Puts the six calls that succeed before the conversion is set up in front of the given tail, so a
// tail of two destroy calls makes a log of eight lines.
std::vector<std::string> upToConversionThen(std::vector<std::string> tail) {
  std::vector<std::string> calls = {kReadDevice, kReadUID, kCreateTap, kCreateAggregate, kReadFormat, kReadRate};
  calls.insert(calls.end(), tail.begin(), tail.end());
  return calls;
}

// The rows follow the order of setup, so the teardown grows from row to row. A create call that
// fails leaves nothing of its own to destroy: when the aggregate fails, just the tap goes. A
// failed start is different, because the IO proc exists by then: the device is still stopped and
// the proc destroyed before the aggregate and the tap. Where the tool itself refuses a result that
// was read without error, as with the empty UID or the "aac " format, the status is 0.
const FailureCase kCases[] = {
    {"ReadDefaultOutput", R"({"fail":{"readDefaultOutput":"stop"}})", {}, "Could not read default output device", kStop,
     {"getPropertyData object=1 selector=dOut status=" + std::to_string(kStop)}},
    {"ReadUID", R"({"fail":{"readUID":-50}})", {}, "Could not read output device UID", -50,
     {kReadDevice, "getPropertyData object=73 selector=uid_ status=-50"}},
    {"EmptyUID", R"({"emptyUID":true})", {}, "Could not read output device UID", 0, {kReadDevice, kReadUID}},
    {"CreateProcessTap", R"({"fail":{"createProcessTap":"nope"}})", {},
     "Could not create system audio tap (permission denied?)", kNope,
     {kReadDevice, kReadUID, "createProcessTap status=" + std::to_string(kNope)}},
    {"CreateAggregateDevice", R"({"fail":{"createAggregateDevice":"nope"}})", {}, "Could not create aggregate device",
     kNope,
     {kReadDevice, kReadUID, kCreateTap, "createAggregateDevice status=" + std::to_string(kNope), kDestroyTap}},
    {"ReadTapFormat", R"({"fail":{"readTapFormat":"who?"}})", {}, "Could not read tap format", 0x77686F3F,
     {kReadDevice, kReadUID, kCreateTap, kCreateAggregate,
      "getPropertyData object=100 selector=tfmt status=" + std::to_string(0x77686F3F), kDestroyAggregate, kDestroyTap}},
    {"UnsupportedTapFormat", R"({"tapFormat":{"mFormatID":"aac "}})", {}, "Unsupported tap format", 0,
     upToConversionThen({kDestroyAggregate, kDestroyTap})},
    {"CreateIOProc", R"({"fail":{"createIOProc":"nope"}})", {}, "Could not create IO proc", kNope,
     upToConversionThen({"createIOProcIDWithBlock object=101 status=" + std::to_string(kNope), kDestroyAggregate,
                         kDestroyTap})},
    {"StartDevice", R"({"fail":{"startDevice":"stop"}})", {}, "Could not start capture", kStop,
     upToConversionThen({kCreateProc, "deviceStart object=101 proc=1 status=" + std::to_string(kStop),
                         "deviceStop object=101 proc=1 status=0", "destroyIOProcID object=101 proc=1 status=0",
                         kDestroyAggregate, kDestroyTap})},
};

// Rates that parse but describe no audio: refused where the formats are built.
const FailureCase kBadRates[] = {
    {"SampleRateZero", "", {"--sample-rate", "0"}, "Unsupported tap format", 0, {}},
    {"SampleRateNegative", "", {"--sample-rate", "-16000"}, "Unsupported tap format", 0, {}},
    {"SampleRateInfinite", "", {"--sample-rate", "inf"}, "Unsupported tap format", 0, {}},
    {"SampleRateNaN", "", {"--sample-rate", "nan"}, "Unsupported tap format", 0, {}},
    {"SampleRateHuge", "", {"--sample-rate", "1e300"}, "Unsupported tap format", 0, {}},
    {"SampleRateAboveEveryDevice", "", {"--sample-rate", "768001"}, "Unsupported tap format", 0, {}},
    {"SampleRateOneBillion", "", {"--sample-rate", "1e9"}, "Unsupported tap format", 0, {}},
    {"AssumeRateZero", "", {"--assume-rate", "0"}, "Unsupported tap format", 0, {}},
    {"AssumeRateNegative", "", {"--assume-rate", "-44100"}, "Unsupported tap format", 0, {}},
    {"AssumeRateInfinite", "", {"--assume-rate", "-inf"}, "Unsupported tap format", 0, {}},
    {"AssumeRateNaN", "", {"--assume-rate", "NaN"}, "Unsupported tap format", 0, {}},
    {"AssumeRateHuge", "", {"--assume-rate", "1e300"}, "Unsupported tap format", 0, {}},
    {"AssumeRateAboveEveryDevice", "", {"--assume-rate", "768001"}, "Unsupported tap format", 0, {}},
};

// Both tables run through this one fixture.
class SetupFailureEndToEnd : public testing::TestWithParam<FailureCase> {};

TEST_P(SetupFailureEndToEnd, OneErrorLineStatusTwoAndTheTeardownOfWhatExisted) {
  const FailureCase& c = GetParam();
  SimRun run(c.scenario, c.arguments);
  // Waiting for the exit comes first, so that the output and the call log are complete when they
  // are read.
  EXPECT_EQ(run.child().waitExit(), ExitResult::exited(2));
  const std::vector<std::string> lines = run.child().lines();
  ASSERT_EQ(lines.size(), 1u) << run.child().stderrText();
  // Compared as parsed JSON, so key order and spacing do not matter here.
  EXPECT_EQ(nlohmann::json::parse(lines[0]),
            (nlohmann::json{{"event", "error"}, {"message", c.message}, {"status", c.status}}))
      << lines[0];
  // Nothing may stand beside the error line, not even an empty line.
  EXPECT_EQ(run.child().stderrText(), lines[0] + "\n");
  EXPECT_TRUE(run.child().stdoutBytes().empty());
  const std::vector<std::string> log = run.callLog();
  // An empty list stands for the shared log below, not for "no calls"; a new row that expects no
  // calls at all cannot be written this way.
  if (!c.calls.empty()) {
    EXPECT_EQ(log, c.calls);
  } else {
    // A bad rate is noticed only once the tap and the aggregate exist and their rates have been
    // read, even when --assume-rate gave it. Both objects must therefore be destroyed again, and
    // no IO proc is ever created.
    EXPECT_EQ(log, upToConversionThen({kDestroyAggregate, kDestroyTap}));
  }
}

INSTANTIATE_TEST_SUITE_P(Steps, SetupFailureEndToEnd, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });
// The prefix has to differ from "Steps", since both tables instantiate the same suite.
INSTANTIATE_TEST_SUITE_P(BadRates, SetupFailureEndToEnd, testing::ValuesIn(kBadRates),
                         [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

}  // namespace
