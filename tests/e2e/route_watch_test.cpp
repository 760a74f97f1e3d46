// A change of the audio route ends the capture with status 3 and one "device-changed" line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/sim_run.h"

namespace {

// Schedules changes in the simulated hardware and checks how the tool ends because of them.
// changeAt() writes one change as JSON, scenarioWithChanges() joins such pieces into a scenario,
// and the tests hand that to SimRun. No test sends a signal or closes standard input, so the exit
// they wait for has to come from the change itself. Output and call log are read after that exit.
std::string changeAt(double at, const std::string& object, const std::string& selector) {
  // The strings go in unescaped, so they must hold no quote or backslash; 0.3 is written as
  // 0.300000.
  return R"({"at":)" + std::to_string(at) + R"(,"object":")" + object + R"(","selector":")" + selector + R"("})";
}

std::string scenarioWithChanges(const std::vector<std::string>& changes) {
  std::string list;
  // The comma goes before each change but the first, which finds the list still empty: two changes
  // a and b give [a,b], none gives [].
  for (const auto& change : changes) list += (list.empty() ? "" : ",") + change;
  return R"({"changes":[)" + list + "]}";
}

struct WatchCase {
  const char* name;
  const char* object;
  const char* selector;
  const char* reason;
};
void PrintTo(const WatchCase& c, std::ostream* os) { *os << c.name; }

// The reason depends on the object as well as the selector: "nsrt" means "sample rate" on the
// output device but "capture sample rate" on the aggregate.
const WatchCase kWatchCases[] = {
    {"DefaultOutput", "system", "dOut", "default output"},
    {"OutputSampleRate", "outputDevice", "nsrt", "sample rate"},
    {"DeviceGone", "outputDevice", "livn", "device gone"},
    {"TapFormat", "tap", "tfmt", "tap format"},
    {"CaptureSampleRate", "aggregate", "nsrt", "capture sample rate"},
};

class RouteWatch : public testing::TestWithParam<WatchCase> {};

TEST_P(RouteWatch, ChangeEndsWithStatusThree) {
  const WatchCase& c = GetParam();
  SimRun run(scenarioWithChanges({changeAt(0.3, c.object, c.selector)}));
  ChildProcess& child = run.child();
  EXPECT_EQ(child.waitExit(), ExitResult::exited(3));
  const auto lines = child.lines();
  // Fatal on purpose, since the lines are indexed below.
  ASSERT_EQ(lines.size(), 2u) << child.stderrText();
  EXPECT_TRUE(lineHasEvent("ready")(lines[0])) << lines[0];
  // Compared as text, so key order and spacing count too.
  EXPECT_EQ(lines[1], R"({"event":"device-changed","reason":")" + std::string(c.reason) + R"("})");
  // The two lines, each with its line feed, must be all of standard error.
  EXPECT_EQ(child.stderrText(), lines[0] + "\n" + lines[1] + "\n");
  EXPECT_TRUE(tornDownOnce(run.callLog()));
}

INSTANTIATE_TEST_SUITE_P(Table, RouteWatch, testing::ValuesIn(kWatchCases),
                         [](const testing::TestParamInfo<WatchCase>& info) { return std::string(info.param.name); });

// One unplugged device announces itself gone and the default output changes at once: the
// first notification handled ends the process, and the other writes nothing.
TEST(RouteWatchTogether, TwoChangesWriteOneLine) {
  // Both changes carry the same time, so either may be handled first and the test accepts both
  // reasons.
  SimRun run(scenarioWithChanges({changeAt(0.3, "outputDevice", "livn"), changeAt(0.3, "system", "dOut")}));
  EXPECT_EQ(run.child().waitExit(), ExitResult::exited(3));
  const auto lines = run.child().lines();
  ASSERT_EQ(lines.size(), 2u) << run.child().stderrText();
  const auto reason = eventText(lines[1], "reason");
  EXPECT_TRUE(reason == "device gone" || reason == "default output") << lines[1];
  EXPECT_TRUE(tornDownOnce(run.callLog()));
}

}  // namespace
