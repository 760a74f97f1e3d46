// AUDIO_TAP_BACKEND as a supervisor meets it: a value that names no backend ends the run with
// one line and status 2; a forced backend with no server of its kind fails setup as an
// unreachable server does. And the backend's module: one that is missing, or is no backend,
// ends the run the same way, with one line that names it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "support/child_process.h"
#include "support/temporary_folder.h"

namespace {

struct BackendCase {
  const char* name;
  std::string value;
  int status;
  std::string errors;  // the whole of standard error; empty: an "error" event, checked below
};
void PrintTo(const BackendCase& c, std::ostream* os) { *os << c.name; }

const BackendCase kCases[] = {
    {"unknown", "alsa", 2, "audio-tap: AUDIO_TAP_BACKEND must be pulse or pipewire, not 'alsa'\n"},
    {"another case", "Pulse", 2, "audio-tap: AUDIO_TAP_BACKEND must be pulse or pipewire, not 'Pulse'\n"},
    {"pipewire with no server", "pipewire", 2, ""},
    {"pulse with no server", "pulse", 2, ""},
    {"chosen by itself with no server", "", 2, ""},
};

class BackendVariable : public testing::TestWithParam<BackendCase> {};

TEST_P(BackendVariable, RefusesWhatItDoesNotKnowAndReportsAMissingServer) {
  const BackendCase& c = GetParam();
  // Every server address points into an empty folder: nothing answers.
  TemporaryFolder folder("audio-tap-backend");
  const std::string empty = folder.path().string();
  const std::map<std::string, std::string> environment = {
      {"AUDIO_TAP_BACKEND", c.value},         {"PULSE_SERVER", "unix:" + empty + "/native"},
      {"PIPEWIRE_RUNTIME_DIR", empty},        {"XDG_RUNTIME_DIR", empty},
      {"PIPEWIRE_REMOTE", empty + "/none-0"}, {"PULSE_RUNTIME_PATH", empty}};
  ChildProcess child({AUDIO_TAP_PATH}, {.environment = environment});
  child.closeStdin();
  EXPECT_EQ(child.waitExit(), ExitResult::exited(c.status));
  if (!c.errors.empty()) {
    EXPECT_EQ(child.stderrText(), c.errors);
    return;
  }
  ASSERT_FALSE(child.lines().empty()) << child.stderrText();
  const auto event = nlohmann::json::parse(child.lines().front());
  EXPECT_EQ(event["event"], "error");
  EXPECT_EQ(event["message"], "Could not read default output device") << child.stderrText();
}

INSTANTIATE_TEST_SUITE_P(, BackendVariable, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<BackendCase>& info) {
                           std::string name = info.param.name;
                           for (char& ch : name) ch = ch == ' ' ? '_' : ch;
                           return name;
                         });

// audio-tap copied alone into a folder: no module beside it nor where a package puts them.
TEST(BackendModule, AMissingOrForeignModuleEndsTheRunWithOneLine) {
  TemporaryFolder folder("audio-tap-module");
  const std::filesystem::path alone = folder.path() / "bin" / "audio-tap";
  std::filesystem::create_directories(alone.parent_path());
  std::filesystem::copy_file(AUDIO_TAP_PATH, alone);
  std::filesystem::permissions(alone, std::filesystem::perms::owner_all);
  struct Case {
    const char* name;
    bool foreign;  // a shared object that is no backend (a library audio-tap links) stands there
    std::string starts;
  };
  const std::string folderName = alone.parent_path().string();
  for (const Case& c : {Case{"missing", false, "audio-tap: cannot find the backend module audio-tap-pulse.so beside " + folderName},
                        Case{"foreign", true, "audio-tap: the backend module " + folderName + "/audio-tap-pulse.so is not an audio-tap backend"}}) {
    SCOPED_TRACE(c.name);
    if (c.foreign) std::filesystem::copy_file(FOREIGN_SHARED_OBJECT, alone.parent_path() / "audio-tap-pulse.so");
    ChildProcess child({alone.string()}, {.environment = {{"AUDIO_TAP_BACKEND", "pulse"}}});
    child.closeStdin();
    EXPECT_EQ(child.waitExit(), ExitResult::exited(2));
    const std::string errors = child.stderrText();
    EXPECT_EQ(errors.rfind(c.starts, 0), 0u) << errors;
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
  }
}

}  // namespace
