// --help and --version: their text on standard output, status 0, nothing on standard error,
// and no audio system reached. Each run points the binary at hardware that would end setup
// with an error (a scenario file that does not exist, a server that cannot be reached) and
// keeps standard input open, so only an answer that comes before setup ends it with 0.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/sim_run.h"
#include "support/temporary_folder.h"

namespace {

struct FlagCase {
  const char* name;
  bool real;  // audio-tap, else audio-tap-sim
  std::vector<std::string> arguments;
  std::string start;                  // standard output starts with this
  bool whole;                         // and is exactly this
  std::vector<std::string> mentions;  // and holds these
};
void PrintTo(const FlagCase& c, std::ostream* os) { *os << c.name; }

const FlagCase kFlagCases[] = {
    {"SimHelp", false, {"--help"}, "Usage: audio-tap-sim [--sample-rate HZ] [--assume-rate HZ]", false,
     {"--version", "AUDIO_TAP_SCENARIO", "\nSee audio-tap(1).\n"}},
    {"SimVersion", false, {"--version"}, "audio-tap-sim " AUDIO_TAP_VERSION "\n", true, {}},
    {"FirstFlagWins", false, {"--version", "--help"}, "audio-tap-sim " AUDIO_TAP_VERSION "\n", true, {}},
    {"FlagAmongOptions", false, {"--sample-rate", "8000", "extra", "--help", "--version"}, "Usage: audio-tap-sim ",
     false, {}},
    {"RealHelp", true, {"--help"}, "Usage: audio-tap [--sample-rate HZ] [--assume-rate HZ]", false,
     {"--version", "PULSE_SERVER", "AUDIO_TAP_BACKEND", "\nSee audio-tap(1).\n"}},
    {"RealVersion", true, {"--version"}, "audio-tap " AUDIO_TAP_VERSION "\n", true, {}},
};

class HelpAndVersion : public testing::TestWithParam<FlagCase> {};

TEST_P(HelpAndVersion, AnswerWithoutTouchingTheAudioSystem) {
  const FlagCase& c = GetParam();
  TemporaryFolder folder("audio-tap-flags");
  const auto callLog = folder / "calls.log";
  std::vector<std::string> argv = {c.real ? AUDIO_TAP_PATH : simExecutablePath()};
  argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
  ChildProcess child(argv, {.environment = {{"AUDIO_TAP_SCENARIO", (folder / "missing.json").string()},
                                            {"AUDIO_TAP_SIM_LOG", callLog.string()},
                                            {"PULSE_SERVER", "unix:" + (folder / "no-server").string()}}});

  EXPECT_EQ(child.waitExit(), ExitResult::exited(0)) << child.stderrText();
  const auto bytes = child.stdoutBytes();
  const std::string out(bytes.begin(), bytes.end());
  if (c.whole) {
    EXPECT_EQ(out, c.start);
  } else {
    EXPECT_EQ(out.substr(0, c.start.size()), c.start) << out;
  }
  for (const auto& text : c.mentions) EXPECT_NE(out.find(text), std::string::npos) << text << " in\n" << out;
  EXPECT_EQ(child.stderrText(), "");
  EXPECT_FALSE(std::filesystem::exists(callLog)) << "the simulated hardware was made";
}

INSTANTIATE_TEST_SUITE_P(Table, HelpAndVersion, testing::ValuesIn(kFlagCases),
                         [](const testing::TestParamInfo<FlagCase>& info) { return std::string(info.param.name); });

}  // namespace
