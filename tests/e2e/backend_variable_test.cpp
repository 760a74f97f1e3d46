// AUDIO_TAP_BACKEND as a supervisor meets it: a value that names no backend ends the run with
// one line and status 2; a forced backend with no server of its kind fails setup as an
// unreachable server does.
#include <gtest/gtest.h>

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

}  // namespace
