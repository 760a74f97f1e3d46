// The process tree as /proc shows it: parents from the stat file (whatever the command name
// holds), descendants, and the pids of processes in nested pid namespaces. Most cases read a
// fake /proc in a temporary folder; one reads the real one, with processes of the test's own.
#include "platform/process/process_tree.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_proc.h"

namespace {

using Ids = std::vector<int32_t>;

TEST(ProcessTree, ParentOfReadsTheFieldAfterTheLastParenthesis) {
  FakeProc proc;
  proc.add(10, 1);
  proc.add(11, 10, "a) (b c");
  proc.add(12, 10, "x) S 99");  // a reader that stops at the first ')' would find 99
  proc.add(13, 0, "init");
  proc.add(14, 2147483647);
  proc.add(15, 10, "");
  proc.write(20, "stat", "20 (app S 1 20 20\n");         // no ')'
  proc.write(21, "stat", "21 (app)\n");                   // nothing after the name
  proc.write(22, "stat", "21 (app) S\n");                 // no parent field
  proc.write(23, "stat", "23 (app) S -1 23 23\n");        // not a number
  proc.write(24, "stat", "24 (app) S 2147483648 24 24\n");  // past int32_t
  proc.write(25, "stat", "25 (app) S 7x 25 25\n");        // number with text after it
  proc.write(26, "stat", "");
  const struct {
    int32_t pid;
    std::optional<int32_t> parent;
  } cases[] = {
      {10, 1}, {11, 10}, {12, 10}, {13, 0}, {14, 2147483647}, {15, 10},
      {20, std::nullopt}, {21, std::nullopt}, {22, std::nullopt}, {23, std::nullopt},
      {24, std::nullopt}, {25, std::nullopt}, {26, std::nullopt},
      {999, std::nullopt},  // no such process
      {0, std::nullopt}, {-10, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parentOf(c.pid, proc.root()), c.parent) << "pid " << c.pid;
}

TEST(ProcessTree, SameOrDescendantWalksTheParents) {
  FakeProc proc;
  proc.add(1, 0, "init");
  proc.add(100, 1, "shell");
  proc.add(200, 100, "app");
  proc.add(300, 200, "app helper)");
  proc.add(201, 100, "other");
  proc.add(500, 501, "loop");  // a tree that is wrong (or changed while read): a cycle
  proc.add(501, 500, "loop");
  proc.add(600, 600, "own parent");
  const struct {
    int32_t pid, ancestor;
    bool expected;
  } cases[] = {
      {300, 200, true},   {300, 100, true},  {300, 1, true},   {300, 300, true},
      {200, 300, false},  {201, 200, false}, {100, 201, false}, {1, 100, false},
      {999, 100, false},  // gone: no ancestry
      {999, 999, true},   // but its own pid is its own
      {300, 0, false},    {300, -1, false},  {0, 0, false},    {-5, -5, false},
      {500, 100, false},  {500, 501, true},  {600, 100, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isSameOrDescendant(c.pid, c.ancestor, proc.root()), c.expected) << c.pid << " under " << c.ancestor;
  }
}

TEST(ProcessTree, NamespacePidsFromTheStatusFile) {
  FakeProc proc;
  proc.add(10, 1);
  proc.add(11, 1, "app", {11, 2});
  proc.add(12, 1, "app", {12, 40, 3});
  proc.write(20, "status", "Name:\tx\nPid:\t20\n");               // no NSpid line (an old kernel)
  proc.write(21, "status", "NSpid:\t21\t2\nPid:\t21\n");          // the first line
  proc.write(22, "status", "Name:\tx\nNSpid:\t22 x\n");            // not numbers
  proc.write(23, "status", "Name:\tNSpid:\t9\nNSpid:\t23\t5\n");   // the key only at a line's start
  proc.write(24, "status", "Name:\tx\nNSpid:\t24\t5");             // no final newline
  const struct {
    int32_t pid;
    Ids ids;
  } cases[] = {
      {10, {10}}, {11, {11, 2}}, {12, {12, 40, 3}}, {20, {}}, {21, {21, 2}},
      {22, {}},   {23, {23, 5}}, {24, {24, 5}},     {999, {}}, {0, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(namespacePids(c.pid, proc.root()), c.ids) << "pid " << c.pid;
}

// A host with two sandboxes whose first processes see themselves as 1 and 2, and a deeper
// one inside the first.
class Sandboxes : public testing::Test {
 protected:
  void SetUp() override {
    proc.add(1, 0, "init");
    proc.add(3, 1, "host three");              // a host process with a pid a sandbox also uses
    proc.add(50, 1, "shell");                  // the supervisor's shell
    proc.add(60, 50, "sandbox launcher");      // outside the sandbox
    proc.add(61, 60, "sandbox init", {61, 1});
    proc.add(62, 61, "app", {62, 2});
    proc.add(63, 62, "app audio) helper", {63, 3});
    proc.add(64, 63, "nested", {64, 4, 1});    // in a namespace inside the sandbox's
    proc.add(70, 1, "other sandbox", {70, 1});
    proc.add(71, 70, "other app", {71, 2});
    std::filesystem::create_directories(std::filesystem::path(proc.root()) / "self");  // not a pid
  }
  FakeProc proc;
};

TEST_F(Sandboxes, HostPidsForANamespacePid) {
  const struct {
    int32_t nsPid;
    Ids hosts;
  } cases[] = {
      {2, {62, 71}}, {3, {63}}, {1, {61, 64, 70}}, {4, {}},  // 4 is only a middle entry
      {50, {}}, {0, {}}, {-2, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(hostPidsForNamespacePid(c.nsPid, proc.root()), c.hosts) << c.nsPid;
  EXPECT_EQ(hostPidsForNamespacePid(2, proc.root() + "/missing"), Ids{});
}

TEST(ProcessTree, StartTimeProgramAndBinary) {
  FakeProc proc;
  proc.add({10, 1, "player", {}, "/usr/bin/pacat", 4242});
  proc.add({11, 1, "a) (b", {}, "/opt/app/bin/app (deleted)", 7});
  proc.write(11, "cmdline", std::string("app\0", 4));
  proc.add({12, 2, "kthread", {}, "", 3});
  proc.add({13, 1, "long-command-na", {}, "/usr/bin/x", 5});  // the kernel cuts names to 15 bytes
  proc.write(13, "exe", "");  // no link: another user's process
  std::filesystem::remove(std::filesystem::path(proc.root()) / "13" / "exe");
  proc.write(13, "cmdline", std::string("/usr/bin/pw-play\0--volume\0"));
  proc.write(20, "stat", "20 (x) S 1 20 20 0 -1 4194560\n");  // cut short
  EXPECT_EQ(startTimeOf(10, proc.root()), 4242u);
  EXPECT_EQ(startTimeOf(11, proc.root()), 7u);
  EXPECT_EQ(startTimeOf(20, proc.root()), std::nullopt);
  EXPECT_EQ(startTimeOf(99, proc.root()), std::nullopt);
  EXPECT_TRUE(runsProgram(10, proc.root()));
  EXPECT_FALSE(runsProgram(12, proc.root()));
  EXPECT_FALSE(runsProgram(99, proc.root()));
  const struct {
    int32_t pid;
    const char* name;
    bool expected;
  } cases[] = {
      {10, "pacat", true},  {10, "player", true},  {10, "paplay", false}, {10, "", false},
      {11, "app", true},    {11, "app (deleted)", false},
      {12, "kthread", true},  // by its command name
      {13, "pw-play", true},  // by its first argument
      {13, "long-command-name", true}, {13, "long-command-nb", false}, {13, "long", false},
      {99, "pacat", false},
  };
  for (const auto& c : cases) EXPECT_EQ(runsBinary(c.pid, c.name, proc.root()), c.expected) << c.pid << " " << c.name;
}

// Reads n bytes from fd within a generous deadline; false when the writer went away or the
// deadline passed.
bool readWithin(int fd, void* out, size_t n) {
  auto* p = static_cast<char*>(out);
  while (n > 0) {
    pollfd readable = {fd, POLLIN, 0};
    if (::poll(&readable, 1, 30000) != 1) return false;
    const ssize_t got = ::read(fd, p, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= size_t(got);
  }
  return true;
}

// The real /proc: a child of this test and its own child, which gives itself a command name
// with spaces and parentheses.
TEST(ProcessTree, RealProcessesAreDescendantsOfTheTest) {
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only calls that are safe after fork in a process that may have had threads.
    const pid_t grandchild = ::fork();
    if (grandchild == 0) {
      ::prctl(PR_SET_NAME, "x) (y z", 0, 0, 0);
      const pid_t self = ::getpid();
      if (::write(ready[1], &self, sizeof self) != sizeof self) ::_exit(1);
      for (;;) ::pause();
    }
    if (grandchild > 0) ::waitpid(grandchild, nullptr, 0);
    ::_exit(0);
  }
  ::close(ready[1]);
  pid_t grandchild = 0;
  const bool started = readWithin(ready[0], &grandchild, sizeof grandchild);
  ::close(ready[0]);

  if (started) {
    std::ifstream comm("/proc/" + std::to_string(grandchild) + "/comm");
    std::string name;
    std::getline(comm, name);
    EXPECT_EQ(name, "x) (y z");
    const int32_t self = ::getpid();
    EXPECT_EQ(parentOf(child), self);
    EXPECT_EQ(parentOf(grandchild), child);
    EXPECT_TRUE(isSameOrDescendant(grandchild, self));
    EXPECT_TRUE(isSameOrDescendant(grandchild, child));
    EXPECT_TRUE(isSameOrDescendant(child, self));
    EXPECT_FALSE(isSameOrDescendant(self, child));
    EXPECT_FALSE(isSameOrDescendant(child, grandchild));
    EXPECT_TRUE(startTimeOf(grandchild).has_value());
    EXPECT_TRUE(runsProgram(grandchild));
    const Ids ids = namespacePids(grandchild);
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(ids.front(), grandchild);
    ::kill(grandchild, SIGKILL);
  } else {
    ::kill(child, SIGKILL);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(started) << "the grandchild did not report in";
}

}  // namespace
