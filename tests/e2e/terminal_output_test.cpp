// Raw PCM on a terminal would flood it: with standard output on a terminal, both binaries end
// at once with one "error" line and status 2, before any capture setup, and write nothing to
// the terminal. --help and --version still answer there. /dev/null and a regular file are
// never refused (a pipe is what every other test uses).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/pseudo_terminal.h"
#include "support/sim_run.h"
#include "support/temporary_folder.h"

namespace {

constexpr char kRefused[] = R"({"event":"error","message":"Standard output is a terminal","status":0})";

TEST(TerminalOutput, IsRefusedBeforeAnySetup) {
  // The real binary's server cannot be reached: reaching setup would give another message.
  for (bool real : {false, true}) {
    SCOPED_TRACE(real ? "audio-tap" : "audio-tap-sim");
    PseudoTerminal terminal;
    TemporaryFolder folder("audio-tap-terminal");
    std::vector<std::string> argv = {real ? AUDIO_TAP_PATH : simExecutablePath(), "--sample-rate", "48000"};
    ChildProcess child(argv, {.environment = {{"AUDIO_TAP_SIM_LOG", (folder / "calls.log").string()},
                                              {"PULSE_SERVER", "unix:" + (folder / "no-server").string()}},
                              .stdoutFile = terminal.path()});
    EXPECT_EQ(child.waitExit(), ExitResult::exited(2));
    EXPECT_EQ(child.stderrText(), std::string(kRefused) + "\n");
    EXPECT_FALSE(std::filesystem::exists(folder / "calls.log")) << "the simulated hardware was made";
    EXPECT_EQ(terminal.readUntil("\n", std::chrono::milliseconds(0)), "");
  }
}

TEST(TerminalOutput, HelpAndVersionStillAnswer) {
  const struct {
    const char* flag;
    std::string shown;
  } cases[] = {{"--help", "Usage: audio-tap-sim "}, {"--version", "audio-tap-sim " AUDIO_TAP_VERSION "\r\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag);
    PseudoTerminal terminal;
    ChildProcess child({simExecutablePath(), c.flag}, {.stdoutFile = terminal.path()});
    EXPECT_EQ(child.waitExit(), ExitResult::exited(0)) << child.stderrText();
    EXPECT_NE(terminal.readUntil(c.shown, kChildDeadline).find(c.shown), std::string::npos);
    EXPECT_EQ(child.stderrText(), "");
  }
}

TEST(NonTerminalOutput, IsNeverRefused) {
  TemporaryFolder folder("audio-tap-non-terminal");
  const auto file = folder / "capture.raw";
  for (const std::string& path : {std::string("/dev/null"), file.string()}) {
    SCOPED_TRACE(path);
    ChildProcess child({simExecutablePath()}, {.stdoutFile = path});
    ASSERT_TRUE(child.waitForLine(lineHasEvent("ready"))) << child.stderrText();
    if (path == file.string()) {
      // Some audio reaches the file before the end of input stops the capture.
      const auto deadline = std::chrono::steady_clock::now() + kChildDeadline;
      while (std::filesystem::file_size(file) < 3200 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));  // polls; the deadline bounds the wait
      }
      EXPECT_GE(std::filesystem::file_size(file), 3200u);
    }
    child.closeStdin();
    EXPECT_EQ(child.waitExit(), ExitResult::exited(0));
    EXPECT_EQ(child.lines().back(), R"({"event":"stopped","reason":"stdin closed"})");
  }
}

}  // namespace
