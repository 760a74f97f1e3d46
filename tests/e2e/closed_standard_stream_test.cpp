// A supervisor that starts the capture with standard output closed: the audio must not land
// in whatever file the process opens next (here the call log), and the process ends as it
// does when the reader goes away.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/child_process.h"

namespace {

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ClosedStandardStreamTest, ClosedStdoutEndsWithZeroAndWritesNoAudioIntoOtherFiles) {
  char pattern[] = "/tmp/audio-tap-closed-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::filesystem::path folder = pattern;
  const auto log = folder / "calls.log";

  {
    // The shell closes descriptor 1 and becomes the capture.
    ChildProcess child({"/bin/sh", "-c", "exec \"$0\" >&-", AUDIO_TAP_SIM_PATH},
                       {.environment = {{"AUDIO_TAP_SIM_LOG", log.string()}, {"AUDIO_TAP_SCENARIO", ""}}});
    ASSERT_TRUE(child.waitForLine(lineHasEvent("ready"))) << child.stderrText();
    EXPECT_EQ(child.waitExit(), ExitResult::exited(0)) << child.stderrText();
    EXPECT_EQ(child.lines().size(), 1u) << child.stderrText();
  }

  // Only call-log lines: printable text, each ending in a line feed.
  const std::string calls = readFile(log);
  ASSERT_FALSE(calls.empty());
  for (unsigned char c : calls) ASSERT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7F)) << "byte " << int(c);
  EXPECT_NE(calls.find("destroyProcessTap"), std::string::npos) << calls;
  std::filesystem::remove_all(folder);
}

}  // namespace
