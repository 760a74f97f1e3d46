// --exclude-pid and --include-pid as a supervisor uses them: the lists reach the tap
// description (the simulated hardware's call log shows it by pid), and a value that is not a
// list ends the run with one "error" line and status 2 before anything reaches the audio
// system, for the simulated hardware and for a pulse server alike.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/sim_run.h"
#include "support/temporary_folder.h"

namespace {

constexpr char kProcesses[] = R"({"processes":[{"pid":4242},{"pid":4343},{"pid":5000,"playing":false}]})";
constexpr char kInvalid[] = R"({"event":"error","message":"Invalid process list","status":0})";

struct ListCase {
  const char* name;
  std::vector<std::string> arguments;
  std::vector<int32_t> translated;  // the pids asked of 'id2p', in order
  std::string tapLine;              // the createProcessTap line
};
void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

const ListCase kLists[] = {
    {"NoLists", {}, {}, "createProcessTap out=100 status=0"},
    {"Exclude", {"--exclude-pid", "4242"}, {4242}, "createProcessTap exclude=[4242] out=100 status=0"},
    {"ExcludeWithAnUnknownPid", {"--exclude-pid", "999999,4343"}, {999999, 4343},
     "createProcessTap exclude=[4343] out=100 status=0"},
    {"ExcludeOnlyUnknownPids", {"--exclude-pid", "999999"}, {999999}, "createProcessTap out=100 status=0"},
    {"Include", {"--include-pid", "4343,5000"}, {4343, 5000}, "createProcessTap include=[4343,5000] out=100 status=0"},
    {"IncludeOnlyUnknownPids", {"--include-pid", "999999"}, {999999}, "createProcessTap include=[] out=100 status=0"},
    {"Both", {"--sample-rate", "48000", "--exclude-pid", "4343", "--include-pid", "4242,4343"}, {4242, 4343, 4343},
     "createProcessTap include=[4242,4343] exclude=[4343] out=100 status=0"},
    {"FirstOccurrenceCounts", {"--exclude-pid", "4242", "--exclude-pid", "4343,abc"}, {4242},
     "createProcessTap exclude=[4242] out=100 status=0"},
};

class ProcessListOption : public testing::TestWithParam<ListCase> {};

TEST_P(ProcessListOption, ReachesTheTapDescription) {
  const ListCase& c = GetParam();
  SimRun run(kProcesses, c.arguments);
  ASSERT_TRUE(run.waitUntilArmed()) << run.child().stderrText();
  run.child().closeStdin();
  EXPECT_EQ(run.child().waitExit(), ExitResult::exited(0));

  const std::vector<std::string> log = run.callLog();
  std::vector<std::string> expected = {"getPropertyData object=1 selector=dOut status=0",
                                       "getPropertyData object=73 selector=uid_ status=0"};
  for (int32_t pid : c.translated) {
    expected.push_back("getPropertyData object=1 selector=id2p qualifier=" + std::to_string(pid) + " status=0");
  }
  expected.push_back(c.tapLine);
  ASSERT_GE(log.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + long(expected.size())), expected);
  EXPECT_TRUE(tornDownOnce(log));
}

INSTANTIATE_TEST_SUITE_P(Table, ProcessListOption, testing::ValuesIn(kLists),
                         [](const testing::TestParamInfo<ListCase>& info) { return std::string(info.param.name); });

struct BadCase {
  const char* name;
  std::vector<std::string> arguments;
};
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

const BadCase kBad[] = {
    {"Letters", {"--exclude-pid", "abc"}},
    {"NegativeItem", {"--exclude-pid", "12,-3"}},
    {"DoubledComma", {"--include-pid", "1,,2"}},
    {"Empty", {"--include-pid", ""}},
    {"Zero", {"--exclude-pid", "0"}},
    {"TrailingComma", {"--exclude-pid", "4242,"}},
    {"Spaces", {"--exclude-pid", "4242, 4343"}},
    {"PlusSign", {"--include-pid", "+5"}},
    {"Overflow", {"--include-pid", "2147483648"}},
    {"MissingValue", {"--sample-rate", "48000", "--exclude-pid"}},
    {"ValidIncludeInvalidExclude", {"--include-pid", "4242", "--exclude-pid", "x"}},
    {"FirstOccurrenceInvalid", {"--exclude-pid", "x", "--exclude-pid", "4242"}},
};

class BadProcessList : public testing::TestWithParam<BadCase> {};

TEST_P(BadProcessList, EndsWithTheErrorBeforeAnyHardwareCall) {
  const BadCase& c = GetParam();
  SimRun run(kProcesses, c.arguments);
  EXPECT_EQ(run.child().waitExit(), ExitResult::exited(2));
  EXPECT_EQ(run.child().stderrText(), std::string(kInvalid) + "\n");
  EXPECT_TRUE(run.child().stdoutBytes().empty());
  EXPECT_EQ(run.callLog(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Table, BadProcessList, testing::ValuesIn(kBad),
                         [](const testing::TestParamInfo<BadCase>& info) { return std::string(info.param.name); });

// A listening socket that stands where a pulse server would be, to see whether a client
// connects to it.
class ListeningSocket {
 public:
  explicit ListeningSocket(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
             ::listen(fd_, 8) == 0;
  }
  ~ListeningSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool bound() const { return bound_; }
  // Whether a client connects within the timeout (0: whether one already has); the
  // connection is closed at once, so the client sees its server go.
  bool connected(int timeoutMilliseconds) {
    pollfd readable = {fd_, POLLIN, 0};
    if (::poll(&readable, 1, timeoutMilliseconds) != 1) return false;
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return false;
    ::close(client);
    return true;
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

// audio-tap itself, pointed at a socket of the test's: an invalid list ends it before it
// connects; a valid one lets it connect (so the socket does see a client that tries).
TEST(BadProcessListRealBinary, EndsBeforeTheServerIsReached) {
  TemporaryFolder folder("audio-tap-pid-list");
  const std::string socketPath = (folder / "native").string();
  ListeningSocket server(socketPath);
  ASSERT_TRUE(server.bound()) << std::strerror(errno);
  const std::map<std::string, std::string> environment = {{"PULSE_SERVER", "unix:" + socketPath}};

  for (const char* value : {"abc", "12,-3", "1,,2", ""}) {
    SCOPED_TRACE(value);
    ChildProcess child({AUDIO_TAP_PATH, "--exclude-pid", value}, {.environment = environment});
    EXPECT_EQ(child.waitExit(), ExitResult::exited(2));
    EXPECT_EQ(child.stderrText(), std::string(kInvalid) + "\n");
    EXPECT_FALSE(server.connected(0)) << "the server was reached";
  }

  ChildProcess child({AUDIO_TAP_PATH, "--exclude-pid", "4242"}, {.environment = environment});
  EXPECT_TRUE(server.connected(int(kChildDeadline.count())));
  EXPECT_EQ(child.waitExit(), ExitResult::exited(2));
  EXPECT_EQ(eventText(child.lines().empty() ? "" : child.lines().front(), "message"),
            "Could not read default output device")
      << child.stderrText();
}

}  // namespace
