// Two ending paths at the same moment. Whichever runs first decides the one line after "ready"
// and the status; the capture is never torn down twice, and the process never dies of a
// signal or a crash. Run under ThreadSanitizer too (the names hold "Concurrent").
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "support/sim_run.h"

namespace {

constexpr double kBytesPerSecond = 16000 * 2;  // the default output: 16000 Hz, 16 bits, mono
constexpr double kChangeAt = 0.4;              // seconds after the device starts

constexpr char kStopped[] = R"({"event":"stopped"})";
constexpr char kStdinClosed[] = R"({"event":"stopped","reason":"stdin closed"})";
constexpr char kDeviceChanged[] = R"({"event":"device-changed","reason":"default output"})";

struct Outcome {
  const char* line;  // after "ready"; nullptr for none
  int status;
};

struct RaceCase {
  const char* name;
  bool routeChange;  // the scenario changes the default output at kChangeAt
  std::function<void(ChildProcess&)> act;
  std::vector<Outcome> allowed;
  // Both paths run on the main queue, one after the other, so the first one's teardown is
  // always complete. A path on the capture queue may end the process while the other's
  // teardown is still under way, which leaves it incomplete but never doubled.
  bool serialised;
};
void PrintTo(const RaceCase& c, std::ostream* os) { *os << c.name; }

const RaceCase kRaceCases[] = {
    {"WriteFailureAndStopSignal", false,
     [](ChildProcess& c) {
       c.closeStdout();
       c.sendSignal(SIGTERM);
     },
     {{nullptr, 0}, {kStopped, 0}},
     false},
    {"WriteFailureAndEndOfInput", false,
     [](ChildProcess& c) {
       c.closeStdin();
       c.closeStdout();
     },
     {{nullptr, 0}, {kStdinClosed, 0}},
     false},
    // Which status wins when a watch and the write failure end the process together is open:
    // the line may be written by the watch while the write failure's exit comes first.
    {"WriteFailureAndRouteChange", true, [](ChildProcess& c) { c.closeStdout(); },
     {{nullptr, 0}, {kDeviceChanged, 3}, {kDeviceChanged, 0}},
     false},
    {"TwoStopsAtOnce", false,
     [](ChildProcess& c) {
       c.closeStdin();
       c.sendSignal(SIGINT);
     },
     {{kStopped, 0}, {kStdinClosed, 0}},
     true},
    {"RouteChangeAndStopSignal", true, [](ChildProcess& c) { c.sendSignal(SIGTERM); },
     {{kStopped, 0}, {kDeviceChanged, 3}},
     true},
};

// Moments to act at, around the scheduled change, in seconds of audio written.
const double kMoments[] = {kChangeAt - 0.05, kChangeAt - 0.01, kChangeAt, kChangeAt + 0.02};

class ConcurrentEnding : public testing::TestWithParam<std::tuple<RaceCase, double>> {};

TEST_P(ConcurrentEnding, OneLineOneStatusNoDoubleTeardown) {
  const auto& [c, moment] = GetParam();
  SimRun run(c.routeChange ? R"({"changes":[{"at":)" + std::to_string(kChangeAt) + R"(,"object":"system","selector":"dOut"}]})"
                           : "");
  ChildProcess& child = run.child();
  ASSERT_TRUE(run.waitUntilArmed()) << child.stderrText();
  // Audio written so far follows the simulated time since the device started; a route change
  // may already have ended the process, which the outcome table allows for.
  child.waitForStdoutBytes(size_t(moment * kBytesPerSecond));
  c.act(child);

  const auto result = child.waitExit();
  ASSERT_TRUE(result) << "still running";
  ASSERT_EQ(result->kind, ExitResult::Kind::exited) << *result;
  const auto lines = child.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lineHasEvent("ready")(lines[0])) << lines[0];
  ASSERT_LE(lines.size(), 2u) << child.stderrText();
  const std::string last = lines.size() == 2 ? lines[1] : "";
  bool allowed = false;
  for (const Outcome& o : c.allowed) {
    allowed = allowed || (last == (o.line ? o.line : "") && result->value == o.status);
  }
  EXPECT_TRUE(allowed) << "line after ready: '" << last << "', " << *result;
  EXPECT_EQ(child.stderrText().back(), '\n') << "no partial line";
  EXPECT_TRUE(c.serialised ? tornDownOnce(run.callLog()) : tornDownAtMostOnce(run.callLog()));
}

INSTANTIATE_TEST_SUITE_P(Table, ConcurrentEnding, testing::Combine(testing::ValuesIn(kRaceCases), testing::ValuesIn(kMoments)),
                         [](const testing::TestParamInfo<std::tuple<RaceCase, double>>& info) {
                           return std::string(std::get<0>(info.param).name) + "_" + std::to_string(info.index);
                         });

}  // namespace
