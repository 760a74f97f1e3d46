// One run of audio-tap-sim as a supervisor starts it, in a temporary folder of its own that
// holds the scenario file and the simulated hardware's call log.
//
//   SimRun run(R"({"changes":[{"at":0.5,"object":"system","selector":"dOut"}]})",
//              {"--sample-rate", "48000"});
//   ASSERT_TRUE(run.waitUntilArmed());      // "ready" is out and SIGTERM / SIGINT are caught
//   EXPECT_EQ(run.child().waitExit(), ExitResult::exited(3));
//   EXPECT_TRUE(tornDownOnce(run.callLog()));
//
// The executable is AUDIO_TAP_SIM_PATH from the environment when set, else the one this build
// made. An empty scenario text runs the default scenario (no AUDIO_TAP_SCENARIO at all).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"

std::string simExecutablePath();

class SimRun {
 public:
  explicit SimRun(const std::string& scenarioJson = "", std::vector<std::string> arguments = {},
                  ChildOptions options = {});
  ~SimRun();  // ends the child first, then removes the folder
  SimRun(const SimRun&) = delete;
  SimRun& operator=(const SimRun&) = delete;

  ChildProcess& child() { return *child_; }
  // The first "ready" line once the stop signals are armed as well (a stop signal that comes
  // before that meets its default action); nothing when the run ends or the deadline passes.
  std::optional<std::string> waitUntilArmed();
  // The call log so far, one call per line.
  std::vector<std::string> callLog() const;
  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
  std::unique_ptr<ChildProcess> child_;
};

// The capture's teardown ran exactly once, in reverse order of creation, over the objects that
// were created, and nothing was called after it.
testing::AssertionResult tornDownOnce(const std::vector<std::string>& callLog);
// Weaker, for runs where two ending paths race: no teardown call ran twice, and those that ran
// came in their order over the objects that were created.
testing::AssertionResult tornDownAtMostOnce(const std::vector<std::string>& callLog);

// The value of key in a JSON event line, or nothing when the line is not such an object.
std::optional<std::string> eventText(const std::string& line, const std::string& key);
std::optional<double> eventNumber(const std::string& line, const std::string& key);
