/*
 * Starts the simulator in a folder of its own and reads back what it did. The constructor hands
 * the scenario and log paths to the child through its environment, and callLog() reads the log
 * from that folder. checkTeardown() takes the object ids from the successful create calls in the
 * log, builds the destroy lines they call for and compares them with those found. The event
 * functions pick single values out of the JSON lines the child prints.
 */
#include "support/sim_run.h"

#include <nlohmann/json.hpp>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

std::string simExecutablePath() {
  // A variable that is set but empty counts as unset.
  const char* path = std::getenv("AUDIO_TAP_SIM_PATH");
  return path && *path ? path : AUDIO_TAP_SIM_PATH;
}

SimRun::SimRun(const std::string& scenarioJson, std::vector<std::string> arguments, ChildOptions options) {
  std::string pattern = (std::filesystem::temp_directory_path() / "audio-tap-sim-run-XXXXXX").string();
  // mkdtemp writes the real name over the six X characters, so pattern names the new folder
  // afterwards.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  folder_ = pattern;
  if (!scenarioJson.empty()) {
    const auto scenario = folder_ / "scenario.json";
    // The unnamed stream is closed at the end of this statement, so the scenario is complete on
    // disk before the child starts.
    std::ofstream(scenario) << scenarioJson;
    options.environment["AUDIO_TAP_SCENARIO"] = scenario.string();
  }
  options.environment["AUDIO_TAP_SIM_LOG"] = (folder_ / "calls.log").string();
  arguments.insert(arguments.begin(), simExecutablePath());
  child_ = std::make_unique<ChildProcess>(std::move(arguments), std::move(options));
}

SimRun::~SimRun() {
  // Members are destroyed after this body, so without the reset the folder would go while the
  // child could still be writing its log there.
  child_.reset();
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

std::optional<std::string> SimRun::waitUntilArmed() {
  auto ready = child_->waitForLine(lineHasEvent("ready"));
  if (!ready || !child_->waitUntilCatching({SIGTERM, SIGINT})) return std::nullopt;
  return ready;
}

std::vector<std::string> SimRun::callLog() const {
  std::vector<std::string> lines;
  // A log that does not exist yet fails to open and gives an empty list.
  std::ifstream in(folder_ / "calls.log");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

namespace {

// For a line without a space, find gives npos and substr returns the whole line.
std::string firstWord(const std::string& line) { return line.substr(0, line.find(' ')); }

// The value of field=value in a call log line, or empty.
std::string field(const std::string& line, const std::string& name) {
  std::istringstream words(line);
  for (std::string word; words >> word;) {
    // The match must begin the word: "out" finds out=7 and returns 7, but does not match layout=7.
    if (word.rfind(name + "=", 0) == 0) return word.substr(name.size() + 1);
  }
  return "";
}

std::string created(const std::vector<std::string>& log, const std::string& call) {
  for (const auto& line : log) {
    // Failed creations are passed over, since they leave nothing to tear down.
    if (firstWord(line) == call && field(line, "status") == "0") return field(line, "out");
  }
  return "";
}

bool isTeardown(const std::string& line) {
  const std::string call = firstWord(line);
  return call == "deviceStop" || call == "destroyIOProcID" || call == "destroyAggregateDevice" ||
         call == "destroyProcessTap";
}

std::string describe(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += "\n  " + line;
  return text;
}

testing::AssertionResult checkTeardown(const std::vector<std::string>& log, bool complete) {
  const std::string tap = created(log, "createProcessTap");
  const std::string aggregate = created(log, "createAggregateDevice");
  const std::string proc = created(log, "createIOProcIDWithBlock");
  std::vector<std::string> expected;
  if (!aggregate.empty()) {
    // The proc lines name the aggregate as their object, so they are expected only when both were
    // created.
    if (!proc.empty()) {
      expected.push_back("deviceStop object=" + aggregate + " proc=" + proc + " status=0");
      expected.push_back("destroyIOProcID object=" + aggregate + " proc=" + proc + " status=0");
    }
    expected.push_back("destroyAggregateDevice object=" + aggregate + " status=0");
  }
  if (!tap.empty()) expected.push_back("destroyProcessTap object=" + tap + " status=0");

  std::vector<std::string> teardown;
  size_t firstTeardown = log.size();
  for (size_t i = 0; i < log.size(); ++i) {
    if (!isTeardown(log[i])) continue;
    if (teardown.empty()) firstTeardown = i;
    teardown.push_back(log[i]);
  }
  // The size test comes first because std::equal reads as many expected lines as there are
  // teardown lines.
  const bool prefix = teardown.size() <= expected.size() &&
                      std::equal(teardown.begin(), teardown.end(), expected.begin());
  if (!prefix || (complete && teardown.size() != expected.size())) {
    return testing::AssertionFailure() << "teardown calls:" << describe(teardown) << "\nexpected:" << describe(expected)
                                       << "\nwhole call log:" << describe(log);
  }
  // Four teardown lines starting at index 10 must end a log of 14. With no teardown at all,
  // firstTeardown is the log size and the sum still holds.
  if (complete && firstTeardown + teardown.size() != log.size()) {
    return testing::AssertionFailure() << "calls interleaved with or after the teardown:" << describe(log);
  }
  return testing::AssertionSuccess();
}

}  // namespace

testing::AssertionResult tornDownOnce(const std::vector<std::string>& callLog) { return checkTeardown(callLog, true); }

testing::AssertionResult tornDownAtMostOnce(const std::vector<std::string>& callLog) {
  return checkTeardown(callLog, false);
}

std::optional<std::string> eventText(const std::string& line, const std::string& key) {
  // With exceptions turned off, bad JSON gives a discarded value, which is_object() rejects.
  const auto json = nlohmann::json::parse(line, nullptr, false);
  if (!json.is_object() || !json.contains(key) || !json[key].is_string()) return std::nullopt;
  return json[key].get<std::string>();
}

std::optional<double> eventNumber(const std::string& line, const std::string& key) {
  const auto json = nlohmann::json::parse(line, nullptr, false);
  if (!json.is_object() || !json.contains(key) || !json[key].is_number()) return std::nullopt;
  return json[key].get<double>();
}
