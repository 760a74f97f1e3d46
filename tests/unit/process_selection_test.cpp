// Which streams a capture takes, by the processes listed: sandboxes whose apps report the same
// pid, told apart by their binaries; streams that cannot be told apart (never leaked, never
// recorded unlisted); listed processes whose pid is reused; a host pid the server vouches for.
#include "platform/process/process_selection.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/fake_proc.h"

namespace {

using Ids = std::vector<int32_t>;

// A host with a shell (50) that started two sandboxes, each through a launcher, whose apps
// both see themselves as pid 2 and run different binaries; an app of the host itself; and
// the kernel thread that is pid 2 on the host.
class TwoSandboxes : public testing::Test {
 protected:
  void SetUp() override {
    proc.add({1, 0, "init", {}, "/sbin/init"});
    proc.add({2, 0, "kthreadd", {}, ""});
    proc.add({50, 1, "bash", {}, "/bin/bash"});
    proc.add({60, 50, "unshare", {}, "/usr/bin/unshare"});
    proc.add({61, 60, "sh", {61, 1}, "/bin/sh"});
    proc.add({62, 61, "pacat", {62, 2}, "/usr/bin/pacat"});
    proc.add({70, 50, "unshare", {}, "/usr/bin/unshare"});
    proc.add({71, 70, "sh", {71, 1}, "/bin/sh"});
    proc.add({72, 71, "pw-cat", {72, 2}, "/usr/bin/pw-cat"});
    proc.add({3000, 50, "pacat", {}, "/usr/bin/pacat"});
  }
  bool wants(bool all, Ids included, Ids excluded, StreamOwner owner) const {
    return ProcessSelection(all, included, excluded, proc.root()).wants(owner);
  }
  FakeProc proc;
};

const StreamOwner kAppA{2, "pacat", std::nullopt};
const StreamOwner kAppB{2, "pw-cat", std::nullopt};
const StreamOwner kHostApp{3000, "pacat", std::nullopt};

TEST_F(TwoSandboxes, EachSandboxIsLeftOutOrKeptByItsRootOrAnyAncestor) {
  const struct {
    const char* name;
    bool all;
    Ids included, excluded;
    StreamOwner owner;
    bool expected;
  } cases[] = {
      {"exclude A's root: A out", true, {}, {61}, kAppA, false},
      {"exclude A's root: B in", true, {}, {61}, kAppB, true},
      {"exclude A's launcher: A out", true, {}, {60}, kAppA, false},
      {"exclude A's launcher: B in", true, {}, {60}, kAppB, true},
      {"exclude B's launcher: A in", true, {}, {70}, kAppA, true},
      {"exclude B's launcher: B out", true, {}, {70}, kAppB, false},
      {"exclude the app itself", true, {}, {72}, kAppB, false},
      {"exclude the shell: both out", true, {}, {50}, kAppA, false},
      {"include A's root: A kept", false, {61}, {}, kAppA, true},
      {"include A's root: B not", false, {61}, {}, kAppB, false},
      {"include B's launcher: B kept", false, {70}, {}, kAppB, true},
      {"include B's launcher: A not", false, {70}, {}, kAppA, false},
      {"include the shell, exclude A", false, {50}, {60}, kAppA, false},
      {"include the shell, exclude A: B kept", false, {50}, {60}, kAppB, true},
      {"a host app is not a sandbox's", true, {}, {60}, kHostApp, true},
      {"a host app under the shell", true, {}, {50}, kHostApp, false},
      {"a host app, included", false, {3000}, {}, kHostApp, true},
      {"nothing listed", true, {}, {}, kAppA, true},
      {"a stream that names no process, every process", true, {}, {61}, StreamOwner{}, true},
      {"a stream that names no process, only some", false, {61}, {}, StreamOwner{}, false},
      {"a pid that is gone, listed as excluded", true, {}, {4242}, StreamOwner{4242, "x", {}}, false},
      {"a pid that is gone, listed as included", false, {4242}, {}, StreamOwner{4242, "x", {}}, true},
      {"a pid that is gone, another listed", false, {50}, {}, StreamOwner{4242, "x", {}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(wants(c.all, c.included, c.excluded, c.owner), c.expected) << c.name;
}

TEST_F(TwoSandboxes, StreamsThatCannotBeToldApartAreNeverLeakedNorRecordedUnlisted) {
  // No binary, or one that neither runs: both sandboxes' apps are candidates.
  for (const std::string binary : {"", "renamed"}) {
    const StreamOwner either{2, binary, std::nullopt};
    EXPECT_EQ(ProcessSelection(true, {}, {}, proc.root()).candidates(either), (Ids{62, 72})) << binary;
    EXPECT_FALSE(wants(true, {}, {61}, either)) << binary;
    EXPECT_FALSE(wants(true, {}, {70}, either)) << binary;
    EXPECT_FALSE(wants(false, {61}, {}, either)) << binary;
    EXPECT_TRUE(wants(false, {50}, {}, either)) << binary;  // listed: both of them
    EXPECT_TRUE(wants(false, {61, 70}, {}, either)) << binary;
  }
  // A third sandbox whose app runs the same binary as A's.
  proc.add({80, 1, "unshare", {}, "/usr/bin/unshare"});
  proc.add({81, 80, "sh", {81, 1}, "/bin/sh"});
  proc.add({82, 81, "pacat", {82, 2}, "/usr/bin/pacat"});
  EXPECT_EQ(ProcessSelection(true, {}, {}, proc.root()).candidates(kAppA), (Ids{62, 82}));
  EXPECT_FALSE(wants(true, {}, {61}, kAppA));
  EXPECT_FALSE(wants(true, {}, {80}, kAppA));
  EXPECT_TRUE(wants(true, {}, {61}, kAppB));
  EXPECT_FALSE(wants(false, {61}, {}, kAppA));
  EXPECT_TRUE(wants(false, {1}, {}, kAppA));
}

TEST_F(TwoSandboxes, AHostPidTheServerVouchesForSettlesIt) {
  EXPECT_TRUE(wants(true, {}, {61}, StreamOwner{2, "", 72}));
  EXPECT_FALSE(wants(true, {}, {61}, StreamOwner{2, "", 62}));
  EXPECT_FALSE(wants(true, {}, {50}, StreamOwner{std::nullopt, "", 3000}));
  // A host pid that is not the one that reported the pid, or is gone, is not taken on trust.
  EXPECT_EQ(ProcessSelection(true, {}, {}, proc.root()).candidates(StreamOwner{2, "pacat", 3000}), Ids{62});
  EXPECT_EQ(ProcessSelection(true, {}, {}, proc.root()).candidates(StreamOwner{2, "pacat", 9999}), Ids{62});
}

TEST_F(TwoSandboxes, AListedProcessWhosePidIsReusedNoLongerMatches) {
  const ProcessSelection excludeA(true, {}, {60}, proc.root());
  const ProcessSelection includeA(false, {60}, {}, proc.root());
  EXPECT_FALSE(excludeA.wants(kAppA));
  EXPECT_TRUE(includeA.wants(kAppA));
  // A's launcher ends and an unrelated process takes its pid; A's sandbox still hangs under it.
  proc.add({60, 1, "newcomer", {}, "/usr/bin/newcomer", 5000});
  EXPECT_TRUE(excludeA.wants(kAppA));
  EXPECT_FALSE(includeA.wants(kAppA));
  EXPECT_TRUE(excludeA.wants(StreamOwner{60, "newcomer", std::nullopt}));
  EXPECT_FALSE(includeA.wants(StreamOwner{60, "newcomer", std::nullopt}));
  // A selection made now holds the newcomer.
  EXPECT_FALSE(ProcessSelection(true, {}, {60}, proc.root()).wants(StreamOwner{60, "newcomer", std::nullopt}));
}

}  // namespace
