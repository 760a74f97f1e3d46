// Runs an executable as a supervisor would: pipes on stdin, stdout and stderr.
//
//   ChildProcess child({AUDIO_TAP_SIM_PATH, "--sample-rate", "48000"},
//                      {.environment = {{"AUDIO_TAP_SCENARIO", scenarioPath}}});
//   auto ready = child.waitForLine(lineHasEvent("ready"));        // std::optional<std::string>
//   ASSERT_TRUE(ready) << child.stderrText();
//   child.waitForStdoutBytes(3200);                              // audio arrives
//   ASSERT_TRUE(child.waitUntilCatching({SIGTERM, SIGINT}));       // the stop signals are armed
//   child.sendSignal(SIGTERM);                                   // or closeStdin(), closeStdout()
//   EXPECT_EQ(child.waitExit(), ExitResult::exited(0));         // std::optional<ExitResult>
//   EXPECT_EQ(child.lines().back(), R"({"event":"stopped"})");
//
// stderr is read into lines (without their LF) on a thread of its own; stdout bytes are
// collected on another, which can be stalled (it stops reading, so the child's writes block
// once the pipe is full) and resumed, or made to close the read end (the reader goes away).
// Every wait takes a deadline (kChildDeadline by default) and gives up when it passes. The
// destructor kills the child with SIGKILL if it still runs, reaps it and joins the threads.
// The child starts with every signal at its default action and none blocked, whatever the
// test process does with its own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

inline constexpr std::chrono::milliseconds kChildDeadline{30000};

// How a child ended: its exit status, or the signal that killed it.
struct ExitResult {
  enum class Kind { exited, signaled };
  Kind kind = Kind::exited;
  int value = 0;

  static ExitResult exited(int status) { return {Kind::exited, status}; }
  static ExitResult killedBy(int signal) { return {Kind::signaled, signal}; }
  friend bool operator==(const ExitResult&, const ExitResult&) = default;
};
std::ostream& operator<<(std::ostream& out, const ExitResult& result);
std::ostream& operator<<(std::ostream& out, const std::optional<ExitResult>& result);

struct ChildOptions {
  // Added to (or replacing in) the test process's environment.
  std::map<std::string, std::string> environment = {};
  // Standard input at its end from the very start (/dev/null) instead of a pipe held open.
  bool stdinAtEnd = false;
  // The stdout pipe's capacity in bytes, rounded up by the kernel to whole pages; 0 keeps the
  // default. A small pipe lets a stalled reader block the child's writes quickly.
  size_t stdoutPipeCapacity = 0;
  // When set, standard input is this file opened read-only instead of a pipe (a folder makes
  // every read fail).
  std::string stdinFile = {};
  // When set, standard output is this file opened write-only (created when missing) instead of
  // a pipe: /dev/null, a regular file, a terminal's device. No stdout bytes are collected.
  std::string stdoutFile = {};
};

class ChildProcess {
 public:
  using Clock = std::chrono::steady_clock;
  using LinePredicate = std::function<bool(const std::string&)>;

  // argv[0] is the executable's path. Throws std::runtime_error when the spawn fails.
  explicit ChildProcess(std::vector<std::string> argv, ChildOptions options = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // The first stderr line (seen so far or yet to come) that matches; nothing when stderr ends
  // or the deadline passes first.
  std::optional<std::string> waitForLine(const LinePredicate& predicate,
                                         std::chrono::milliseconds timeout = kChildDeadline);
  // Waits until stderr reaches its end (all writers closed it). False at the deadline.
  bool waitForStderrEnd(std::chrono::milliseconds timeout = kChildDeadline);
  // Complete stderr lines so far, without their LF.
  std::vector<std::string> lines() const;
  // Every stderr byte so far, including a last line with no LF.
  std::string stderrText() const;

  // Waits until at least count stdout bytes have been collected. False at the deadline or when
  // stdout ends first.
  bool waitForStdoutBytes(size_t count, std::chrono::milliseconds timeout = kChildDeadline);
  bool waitForStdoutEnd(std::chrono::milliseconds timeout = kChildDeadline);
  std::vector<uint8_t> stdoutBytes() const;
  size_t stdoutSize() const;
  // Stops reading stdout (what is in the pipe stays there), and starts again.
  void stallStdout();
  void resumeStdout();
  // From now, reads at most `bytes` of stdout every `interval`: a reader that takes a backlog
  // at a known pace (4096 every 10 ms is about four times real time at 48000 Hz).
  void paceStdout(size_t bytes, std::chrono::milliseconds interval);
  // Paced: the last few reads each found less than they could take, or nothing waiting when
  // they were due, so the reader keeps up.
  bool stdoutKeepingUp() const;
  // Closes the read end of stdout: the child's next write fails (EPIPE / SIGPIPE), and a write
  // blocked on a full pipe fails at once.
  void closeStdout();
  // While stalled: waits until the stdout pipe holds within margin bytes of its capacity, so a
  // child write larger than margin blocks. False at the deadline or once stdout is closed.
  bool waitUntilStdoutPipeFull(size_t margin, std::chrono::milliseconds timeout = kChildDeadline);

  // Closes the write end of stdin: the child reads its end.
  void closeStdin();
  // Sends sig to the child (no effect once it has been reaped).
  void sendSignal(int sig);
  // Waits until the child has a handler in place for every one of signals (read from
  // /proc/<pid>/status), so that sending one no longer meets its default action. False at
  // the deadline or when the child has ended.
  bool waitUntilCatching(std::vector<int> signals, std::chrono::milliseconds timeout = kChildDeadline);

  // Waits for the child to end and reaps it; then waits (within the same deadline) for the
  // readers to see the end of stderr and, unless stalled or closed, of stdout, so that
  // lines() and stdoutBytes() are complete. Nothing at the deadline (the child still runs).
  std::optional<ExitResult> waitExit(std::chrono::milliseconds timeout = kChildDeadline);

 private:
  void readStderr();
  void readStdout();
  void stopStdoutReader();

  pid_t pid_ = -1;
  std::optional<ExitResult> exit_;
  int stdinFd_ = -1;
  int stdoutFd_ = -1;
  int stderrFd_ = -1;
  int stdoutWake_[2] = {-1, -1};  // wakes the stdout reader when its mode changes

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string stderrText_;
  std::vector<std::string> lines_;
  size_t lineStart_ = 0;
  bool stderrEnded_ = false;
  std::vector<uint8_t> stdout_;
  bool stdoutEnded_ = false;
  bool stdoutStalled_ = false;
  bool stdoutClosing_ = false;
  size_t paceBytes_ = 0;  // 0: not paced
  std::chrono::milliseconds paceInterval_{0};
  int shortReadsInARow_ = 0;

  std::thread stderrReader_;
  std::thread stdoutReader_;
};

// Predicates over event lines.
// True when the line is a JSON object whose "event" is name.
ChildProcess::LinePredicate lineHasEvent(std::string name);
