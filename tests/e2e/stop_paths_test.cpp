// The ways a running capture is asked to stop: a stop signal, the end of standard input, and
// the reader of standard output going away. Each ends with status 0, writes its line (or none)
// after "ready" and nothing else, and tears the capture down once.
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <string>
#include <vector>

#include "support/sim_run.h"

namespace {

constexpr char kStopped[] = R"({"event":"stopped"})";
constexpr char kStdinClosed[] = R"({"event":"stopped","reason":"stdin closed"})";

std::string joinedLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

// What standard input is when the process starts.
// (unreadable: a folder, so that every read fails; the watcher takes that for the end.)
enum class Input { held, emptyFile, closedPipe, unreadable };

struct StopCase {
  const char* name;
  Input input;
  std::function<void(ChildProcess&)> act;   // done once "ready" and some audio are out
  const char* lastLine;                     // the line after "ready", or nullptr for none
};
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

const StopCase kStopCases[] = {
    {"Sigterm", Input::held, [](ChildProcess& c) { c.sendSignal(SIGTERM); }, kStopped},
    {"Sigint", Input::held, [](ChildProcess& c) { c.sendSignal(SIGINT); }, kStopped},
    {"SecondSigintAddsNothing", Input::held,
     [](ChildProcess& c) {
       c.sendSignal(SIGINT);
       c.sendSignal(SIGINT);
     },
     kStopped},
    {"StdinClosedWhileRunning", Input::held, [](ChildProcess& c) { c.closeStdin(); }, kStdinClosed},
    {"StdinEmptyFileFromTheStart", Input::emptyFile, [](ChildProcess&) {}, kStdinClosed},
    {"StdinPipeClosedFromTheStart", Input::closedPipe, [](ChildProcess&) {}, kStdinClosed},
    {"StdinUnreadable", Input::unreadable, [](ChildProcess&) {}, kStdinClosed},
    {"StdoutReaderGoesAway", Input::held, [](ChildProcess& c) { c.closeStdout(); }, nullptr},
    {"StdoutReaderGoesAwayWhileStalled", Input::held,
     [](ChildProcess& c) {
       c.stallStdout();
       c.closeStdout();
     },
     nullptr},
};

class StopPath : public testing::TestWithParam<StopCase> {};

TEST_P(StopPath, EndsWithStatusZeroAndOneTeardown) {
  const StopCase& c = GetParam();
  SimRun run("", {}, {.stdinAtEnd = c.input == Input::emptyFile, .stdinFile = c.input == Input::unreadable ? "/" : ""});
  ChildProcess& child = run.child();
  if (c.input == Input::closedPipe) child.closeStdin();
  if (c.input == Input::held) {
    ASSERT_TRUE(run.waitUntilArmed()) << child.stderrText();
    ASSERT_TRUE(child.waitForStdoutBytes(3200)) << child.stderrText();
  }
  c.act(child);

  EXPECT_EQ(child.waitExit(), ExitResult::exited(0));
  std::vector<std::string> lines = child.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lineHasEvent("ready")(lines[0])) << lines[0];
  std::vector<std::string> after(lines.begin() + 1, lines.end());
  EXPECT_EQ(after, c.lastLine ? std::vector<std::string>{c.lastLine} : std::vector<std::string>{});
  EXPECT_EQ(child.stderrText(), joinedLines(lines)) << "nothing but whole lines on stderr";
  EXPECT_TRUE(tornDownOnce(run.callLog()));
}

INSTANTIATE_TEST_SUITE_P(Table, StopPath, testing::ValuesIn(kStopCases),
                         [](const testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

}  // namespace
