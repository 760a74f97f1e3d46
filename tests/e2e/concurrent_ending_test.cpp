// Two ending paths at the same moment. Whichever runs first decides the one line after "ready"
// and the status; the capture is never torn down twice, and the process never dies of a
// signal or a crash. Run under ThreadSanitizer too (the names hold "Concurrent").
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "support/sim_run.h"

namespace {

constexpr double kBytesPerSecond = 16000 * 2;  // the default output: 16000 Hz, 16 bits, mono
constexpr double kChangeAt = 0.4;              // seconds after the device starts
// The child writes about 320 bytes every 10 ms; once the pipe is within this margin of full,
// its writer is blocked, or will be within a few cycles.
constexpr size_t kWriteMargin = 1024;

constexpr char kStopped[] = R"({"event":"stopped"})";
constexpr char kStdinClosed[] = R"({"event":"stopped","reason":"stdin closed"})";
constexpr char kDeviceChanged[] = R"({"event":"device-changed","reason":"default output"})";

struct Outcome {
  const char* line;  // after "ready"; nullptr for none
  int status;
};

// How one run lines the two paths up.
enum class Setup {
  // The capture queue is blocked writing to a full pipe, so closing the pipe fails that
  // write at once, as the other path starts.
  blockedWriter,
  // The default output changes at kChangeAt; the act comes near that moment (by the audio
  // written so far, which follows the simulated time).
  routeChange,
};

struct RaceCase {
  const char* name;
  Setup setup;
  std::function<void(ChildProcess&, int round)> act;
  std::vector<Outcome> allowed;
  // Both paths run on the main queue, one after the other, so the first one's teardown is
  // always complete. When one path runs on the capture queue, the one that finds the capture
  // already stopping ends the process at once, possibly while the other's teardown is still
  // under way: the call log then shows it cut short, but never doubled.
  bool serialised;
};
void PrintTo(const RaceCase& c, std::ostream* os) { *os << c.name; }

// Both orders of two actions, by round.
std::function<void(ChildProcess&, int)> inTurn(std::function<void(ChildProcess&)> a, std::function<void(ChildProcess&)> b) {
  return [a, b](ChildProcess& c, int round) {
    if (round % 2 == 0) {
      a(c);
      b(c);
    } else {
      b(c);
      a(c);
    }
  };
}

void closeStdout(ChildProcess& c) { c.closeStdout(); }
void closeStdin(ChildProcess& c) { c.closeStdin(); }
void sigterm(ChildProcess& c) { c.sendSignal(SIGTERM); }
void sigint(ChildProcess& c) { c.sendSignal(SIGINT); }

const RaceCase kRaceCases[] = {
    {"WriteFailureAndStopSignal", Setup::blockedWriter, inTurn(closeStdout, sigterm),
     {{nullptr, 0}, {kStopped, 0}}, false},
    {"WriteFailureAndEndOfInput", Setup::blockedWriter, inTurn(closeStdout, closeStdin),
     {{nullptr, 0}, {kStdinClosed, 0}}, false},
    // Which status wins when a watch and the write failure end the process together is open:
    // the line may be written by the watch while the write failure's exit comes first.
    {"WriteFailureAndRouteChange", Setup::routeChange, [](ChildProcess& c, int) { c.closeStdout(); },
     {{nullptr, 0}, {kDeviceChanged, 3}, {kDeviceChanged, 0}}, false},
    {"TwoStopsAtOnce", Setup::blockedWriter, inTurn(closeStdin, sigint),
     {{kStopped, 0}, {kStdinClosed, 0}}, true},
    {"RouteChangeAndStopSignal", Setup::routeChange, [](ChildProcess& c, int) { c.sendSignal(SIGTERM); },
     {{kStopped, 0}, {kDeviceChanged, 3}}, true},
};

// Seconds of audio written before a route-change run acts, by round: around the moment the
// change is handled (the audio on stdout trails the simulated time a little).
const double kMoments[] = {kChangeAt - 0.08, kChangeAt - 0.05, kChangeAt - 0.03, kChangeAt};

class ConcurrentEnding : public testing::TestWithParam<std::tuple<RaceCase, int>> {};

TEST_P(ConcurrentEnding, OneLineOneStatusNoDoubleTeardown) {
  const auto& [c, round] = GetParam();
  const bool change = c.setup == Setup::routeChange;
  SimRun run(change ? R"({"changes":[{"at":)" + std::to_string(kChangeAt) + R"(,"object":"system","selector":"dOut"}]})"
                    : "",
             {}, {.stdoutPipeCapacity = 4096});
  ChildProcess& child = run.child();
  ASSERT_TRUE(run.waitUntilArmed()) << child.stderrText();
  if (change) {
    // The change may already have ended the process; the outcome table allows for that.
    child.waitForStdoutBytes(size_t(kMoments[round] * kBytesPerSecond));
  } else {
    child.stallStdout();
    ASSERT_TRUE(child.waitUntilStdoutPipeFull(kWriteMargin)) << child.stderrText();
  }
  c.act(child, round);

  const auto result = child.waitExit();
  ASSERT_TRUE(result) << "still running";
  ASSERT_EQ(result->kind, ExitResult::Kind::exited) << *result;
  const auto lines = child.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lineHasEvent("ready")(lines[0])) << lines[0];
  ASSERT_LE(lines.size(), 2u) << child.stderrText();
  const std::string last = lines.size() == 2 ? lines[1] : "";
  RecordProperty("outcome", (last.empty() ? std::string("no line") : last) + ", status " + std::to_string(result->value));
  bool allowed = false;
  for (const Outcome& o : c.allowed) {
    allowed = allowed || (last == (o.line ? o.line : "") && result->value == o.status);
  }
  EXPECT_TRUE(allowed) << "line after ready: '" << last << "', " << *result;
  EXPECT_EQ(child.stderrText().back(), '\n') << "no partial line";
  EXPECT_TRUE(c.serialised ? tornDownOnce(run.callLog()) : tornDownAtMostOnce(run.callLog()));
}

INSTANTIATE_TEST_SUITE_P(Table, ConcurrentEnding, testing::Combine(testing::ValuesIn(kRaceCases), testing::Range(0, 4)),
                         [](const testing::TestParamInfo<std::tuple<RaceCase, int>>& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::to_string(std::get<1>(info.param));
                         });

}  // namespace
