// Text from the hardware reaches the event lines as valid JSON on one line, whatever it holds.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <string>

#include "support/sim_run.h"

namespace {

TEST(EventEscaping, DeviceUidWithQuotesBackslashesControlAndNonAscii) {
  const std::string uid = "Bob's \"Big\" \\\\ speakers\t\n\r\x01\x1f / caf\xC3\xA9 \xE2\x99\xAB \xF0\x9F\x8E\xA7";
  const nlohmann::json scenario = {{"outputDevice", {{"uid", uid}}}};
  SimRun run(scenario.dump());
  const auto ready = run.waitUntilArmed();
  ASSERT_TRUE(ready) << run.child().stderrText();
  EXPECT_EQ(eventText(*ready, "outputDevice"), uid);
  for (const char* escaped : {R"(\"Big\")", R"(\\\\)", R"(\t\n\r)", R"(\u0001\u001f)"}) {
    EXPECT_NE(ready->find(escaped), std::string::npos) << escaped << " in " << *ready;
  }
  run.child().sendSignal(SIGTERM);
  EXPECT_EQ(run.child().waitExit(), ExitResult::exited(0));
  // One line each: the raw line feed and carriage return in the UID never reach stderr.
  EXPECT_EQ(run.child().lines().size(), 2u) << run.child().stderrText();
  EXPECT_EQ(run.child().stderrText().find('\r'), std::string::npos);
}

}  // namespace
