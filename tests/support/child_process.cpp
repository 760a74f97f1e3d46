/*
 * Starts one child with posix_spawn and follows it from two threads. The readers append what they
 * get from stderr and stdout to buffers guarded by mutex_ and signal changed_; the wait methods
 * sleep on that condition variable or poll the kernel, up to a deadline. The stdout reader also
 * watches a pipe of our own, so that a change of its mode (stalled, paced, closing) reaches it
 * even while it sleeps. exit_ is set once waitpid has reaped the child, and from then on the pid
 * is no longer used for signals. exit_ and pid_ are not guarded by the mutex, so the calls that
 * signal or reap belong on one thread.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

extern char** environ;

namespace {

// Takes the error as an argument since posix_spawn returns its error number, while the other calls
// leave theirs in errno.
std::runtime_error systemError(const std::string& what, int error) {
  return std::runtime_error(what + ": " + std::strerror(error));
}

// Resets fd to -1, so closing the same member again does nothing; closeStdin() followed by the
// destructor relies on it.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A pipe whose two ends are not inherited; the spawn's dup2 clears the flag on the copies.
void makePipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) throw systemError("pipe2", errno);
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const ExitResult& result) {
  if (result.kind == ExitResult::Kind::exited) return out << "exited with status " << result.value;
  return out << "killed by signal " << result.value << " (" << ::strsignal(result.value) << ")";
}

std::ostream& operator<<(std::ostream& out, const std::optional<ExitResult>& result) {
  if (!result) return out << "still running at the deadline";
  return out << *result;
}

// Opens the child's three streams, builds its environment and arguments, spawns it, and starts the
// readers last. A throw from a constructor runs no destructor, so each failure path closes the
// descriptors itself.
ChildProcess::ChildProcess(std::vector<std::string> argv, ChildOptions options) {
  if (argv.empty()) throw std::invalid_argument("ChildProcess: empty argv");

  // -1 marks an end that was not opened: the cleanup below skips it, and the spawn actions choose
  // between pipe and file by it.
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  int devNull = -1;
  int outFile = -1;
  try {
    // stdinAtEnd wins when stdinFile is set too. No pipe is made in this case, so stdinFd_ ends up
    // as -1 and closeStdin() has nothing to do.
    if (options.stdinAtEnd || !options.stdinFile.empty()) {
      const std::string file = options.stdinAtEnd ? "/dev/null" : options.stdinFile;
      devNull = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      if (devNull < 0) throw systemError("open " + file, errno);
    } else {
      makePipe(in);
    }
    if (!options.stdoutFile.empty()) {
      // O_NOCTTY keeps a terminal opened here from becoming the test process's controlling
      // terminal. There is no O_TRUNC, so an existing file is overwritten from its start but not
      // emptied first.
      outFile = ::open(options.stdoutFile.c_str(), O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, 0644);
      if (outFile < 0) throw systemError("open " + options.stdoutFile, errno);
    } else {
      makePipe(out);
      if (options.stdoutPipeCapacity > 0) ::fcntl(out[0], F_SETPIPE_SZ, int(options.stdoutPipeCapacity));
    }
    makePipe(err);
    makePipe(stdoutWake_);
    ::fcntl(stdoutWake_[1], F_SETFL, O_NONBLOCK);  // a full wake pipe already wakes the reader
  } catch (...) {
    for (int* fd : {&in[0], &in[1], &out[0], &out[1], &err[0], &err[1], &devNull, &outFile,
                    &stdoutWake_[0], &stdoutWake_[1]}) {
      closeFd(*fd);
    }
    throw;
  }

  // Environment: ours, with the extra variables added or replaced.
  std::vector<std::string> envStrings;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    std::string key = entry.substr(0, entry.find('='));
    // Leaves out inherited variables that are about to be replaced, so a key appears once: with
    // PATH set to /x in the options, the inherited PATH=/usr/bin is skipped here and PATH=/x is
    // added below.
    if (!options.environment.count(key)) envStrings.push_back(std::move(entry));
  }
  for (const auto& [key, value] : options.environment) envStrings.push_back(key + "=" + value);
  std::vector<char*> envp;
  // The pointers aim into the strings' own storage, so envStrings and argv must not change until
  // the spawn has returned.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (auto& s : argv) args.push_back(s.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, devNull >= 0 ? devNull : in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, outFile >= 0 ? outFile : out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  // Ignored signals and the blocked mask both survive an exec. Without these attributes a test
  // process that ignores SIGPIPE would hand that on, and a child writing to a closed stdout would
  // get EPIPE instead of being killed.
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  // posix_spawn takes args[0] as a path and does not search PATH for it.
  int error = ::posix_spawn(&pid_, args[0], &actions, &attributes, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);

  // The child has its own copies by now. If ours of the write ends stayed open, the readers would
  // never see the end of stdout or stderr; the same goes for the child's ends before a failed
  // spawn is reported.
  closeFd(in[0]);
  closeFd(devNull);
  closeFd(outFile);
  closeFd(out[1]);
  closeFd(err[1]);
  stdinFd_ = in[1];
  stdoutFd_ = out[0];
  stderrFd_ = err[0];
  if (error != 0) {
    pid_ = -1;
    closeFd(stdinFd_);
    closeFd(stdoutFd_);
    closeFd(stderrFd_);
    closeFd(stdoutWake_[0]);
    closeFd(stdoutWake_[1]);
    throw systemError("posix_spawn " + argv[0], error);
  }

  // The readers use the descriptors without a lock, so they start only once these are set.
  stderrReader_ = std::thread([this] { readStderr(); });
  stdoutReader_ = std::thread([this] { readStdout(); });
}

// Kills and reaps first, so that the child's ends of the pipes are closed before the readers are
// joined. The wake pipe goes last, because the stdout reader polls it until its join.
ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !exit_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  closeFd(stdinFd_);
  stopStdoutReader();
  // The child is gone, so stderr reaches its end (unless something it started still holds it;
  // closing our end does not wake a blocked read, so the read end goes only after the join).
  if (stderrReader_.joinable()) stderrReader_.join();
  closeFd(stderrFd_);
  closeFd(stdoutWake_[0]);
  closeFd(stdoutWake_[1]);
}

// Runs on stderrReader_. The read itself happens without the mutex, so a silent child does not
// hold up callers that want the text collected so far.
void ChildProcess::readStderr() {
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(stderrFd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    // An error other than EINTR counts as the end too, so waiters are released rather than left to
    // their deadline.
    if (n <= 0) {
      stderrEnded_ = true;
      changed_.notify_all();
      return;
    }
    stderrText_.append(buffer, size_t(n));
    // lineStart_ is where the first incomplete line begins. After "ab\ncd" the line "ab" is stored
    // and lineStart_ is 3; when "e\n" follows, the search from 3 yields "cde". One read can
    // complete several lines or none.
    for (size_t lf; (lf = stderrText_.find('\n', lineStart_)) != std::string::npos;) {
      lines_.push_back(stderrText_.substr(lineStart_, lf - lineStart_));
      lineStart_ = lf + 1;
    }
    changed_.notify_all();
  }
}

// Runs on stdoutReader_. Each turn copies the mode under the mutex, polls the wake pipe and stdout
// without it, and reads at most once; after a wake it starts over with the new mode.
void ChildProcess::readStdout() {
  if (stdoutFd_ < 0) {  // standard output went to a file: nothing to collect
    std::lock_guard<std::mutex> lock(mutex_);
    stdoutEnded_ = true;
    changed_.notify_all();
    return;
  }
  uint8_t buffer[16384];
  Clock::time_point nextRead = Clock::now();
  for (;;) {
    bool stalled;
    size_t readSize = sizeof buffer;
    int timeout = -1;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Closing is not an end of the output: stdoutEnded_ is left as it was, which is why
      // waitExit() accepts stdoutClosing_ as well.
      if (stdoutClosing_) return;
      stalled = stdoutStalled_;
      if (paceBytes_ > 0) {
        readSize = std::min(paceBytes_, sizeof buffer);
        // Whole milliseconds, cut towards zero: with 0.6 ms left wait is 0 and the read goes
        // ahead, instead of a poll with timeout 0 that would spin.
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextRead - Clock::now()).count();
        if (wait > 0) {
          stalled = true;  // not yet: look at the mode again when it is time
          timeout = int(wait);
        }
      }
    }
    // Whether a paced read that is due finds anything waiting at once: a writer that hands on a
    // whole cycle at a time fills every read it catches up with, and only this tells that the
    // backlog is gone.
    bool paced = false, dataWaiting = false;
    if (!stalled) {
      std::lock_guard<std::mutex> lock(mutex_);
      paced = paceBytes_ > 0;
    }
    if (paced) {
      pollfd now = {stdoutFd_, POLLIN, 0};
      dataWaiting = ::poll(&now, 1, 0) > 0;
    }
    // The wake pipe is polled in every mode, so a change ends even a wait without a timeout. While
    // stalled, POLLIN is not asked for on stdout, so data in the pipe does not wake the poll.
    pollfd fds[2] = {{stdoutWake_[0], POLLIN, 0}, {stdoutFd_, short(stalled ? 0 : POLLIN), 0}};
    if (::poll(fds, 2, timeout) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents & POLLIN) {
      char drop[64];
      // Several changes may have left several bytes. They carry no meaning, since the mode itself
      // is in the members; any beyond 64 just cause another turn.
      [[maybe_unused]] ssize_t ignored = ::read(stdoutWake_[0], drop, sizeof drop);
      continue;  // look at the mode again
    }
    if (stalled || !(fds[1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    // Paced: the pipe was empty when this read was due, so it waited for what came next.
    const bool waited = paced && !dataWaiting;
    ssize_t n = ::read(stdoutFd_, buffer, readSize);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    // Leaving the loop releases this lock before the one below is taken; the mutex is not
    // recursive.
    if (n <= 0) break;
    stdout_.insert(stdout_.end(), buffer, buffer + n);
    if (paceBytes_ > 0) {
      // Keeps to the planned times, but lets a late reader catch up by little. With a 10 ms
      // interval, a read due at 100 and done at 105 puts the next at 110; done at 150, it puts it
      // at 140 rather than 110, so a long delay does not turn into a burst.
      nextRead = std::max(nextRead + paceInterval_, Clock::now() - paceInterval_);
      // With 4096 bytes asked for, a read of 1000 adds one to the streak, as does a full read that
      // had to wait for its data; a full read that found data waiting sets it back to 0.
      shortReadsInARow_ = size_t(n) < readSize || waited ? shortReadsInARow_ + 1 : 0;
    }
    changed_.notify_all();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  stdoutEnded_ = true;
  changed_.notify_all();
}

// A bytes of 0 ends the pacing. The streak is cleared so that stdoutKeepingUp() judges the new
// pace alone, and the wake byte makes the reader drop a timeout worked out from the old one.
void ChildProcess::paceStdout(size_t bytes, std::chrono::milliseconds interval) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    paceBytes_ = bytes;
    paceInterval_ = interval;
    shortReadsInARow_ = 0;
  }
  if (stdoutWake_[1] >= 0) {
    char c = 0;
    [[maybe_unused]] ssize_t ignored = ::write(stdoutWake_[1], &c, 1);
  }
}

bool ChildProcess::stdoutKeepingUp() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return paceBytes_ > 0 && shortReadsInARow_ >= 5;
}

// Sets the flag before the wake byte, so the woken reader finds it. The descriptor is closed only
// after the join, as the reader may still be polling or reading it. A second call finds nothing to
// join and the descriptor at -1.
void ChildProcess::stopStdoutReader() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stdoutClosing_ = true;
  }
  if (stdoutWake_[1] >= 0) {
    char c = 0;
    [[maybe_unused]] ssize_t ignored = ::write(stdoutWake_[1], &c, 1);
  }
  if (stdoutReader_.joinable()) stdoutReader_.join();
  closeFd(stdoutFd_);
}

// The predicate runs with mutex_ held, so it must not call methods of this object that lock it.
// Each call starts from the first line again, so a line that matched before matches again.
std::optional<std::string> ChildProcess::waitForLine(const LinePredicate& predicate,
                                                     std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  std::unique_lock<std::mutex> lock(mutex_);
  size_t checked = 0;
  for (;;) {
    for (; checked < lines_.size(); ++checked) {
      if (predicate(lines_[checked])) return lines_[checked];
    }
    // Checked after the scan, so a line that came just before the end of stderr is still tested.
    if (stderrEnded_ || Clock::now() >= deadline) return std::nullopt;
    changed_.wait_until(lock, deadline);
  }
}

bool ChildProcess::waitForStderrEnd(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return stderrEnded_; });
}

std::vector<std::string> ChildProcess::lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

std::string ChildProcess::stderrText() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stderrText_;
}

bool ChildProcess::waitForStdoutBytes(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return stdout_.size() >= count || stdoutEnded_; });
  // The wait also stops at the end of stdout, so the size decides: 3000 bytes at the end, with
  // 3200 wanted, gives false.
  return stdout_.size() >= count;
}

bool ChildProcess::waitForStdoutEnd(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return stdoutEnded_; });
}

std::vector<uint8_t> ChildProcess::stdoutBytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stdout_;
}

size_t ChildProcess::stdoutSize() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stdout_.size();
}

// Writing with the mutex held cannot block, because the wake pipe's write end is non-blocking. A
// read that is already past its poll can still add its bytes after this returns.
void ChildProcess::stallStdout() {
  std::lock_guard<std::mutex> lock(mutex_);
  stdoutStalled_ = true;
  char c = 0;
  [[maybe_unused]] ssize_t ignored = ::write(stdoutWake_[1], &c, 1);
}

void ChildProcess::resumeStdout() {
  std::lock_guard<std::mutex> lock(mutex_);
  stdoutStalled_ = false;
  char c = 0;
  [[maybe_unused]] ssize_t ignored = ::write(stdoutWake_[1], &c, 1);
}

void ChildProcess::closeStdout() { stopStdoutReader(); }

bool ChildProcess::waitUntilStdoutPipeFull(size_t margin, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stdoutClosing_ || stdoutFd_ < 0) return false;
      const int capacity = ::fcntl(stdoutFd_, F_GETPIPE_SZ);
      int held = 0;
      // With a capacity of 65536 and a margin of 4096 this holds from 61440 bytes on. Adding the
      // margin, rather than subtracting it from the capacity, avoids an unsigned wrap when the
      // margin is the larger.
      if (capacity > 0 && ::ioctl(stdoutFd_, FIONREAD, &held) == 0 && size_t(held) + margin >= size_t(capacity)) {
        return true;
      }
    }
    if (exit_ || Clock::now() >= deadline) return false;
    // Polls the pipe; the deadline, not this period, bounds the wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void ChildProcess::closeStdin() { closeFd(stdinFd_); }

void ChildProcess::sendSignal(int sig) {
  // Once reaped, the pid may belong to another process, so nothing is sent then.
  if (pid_ > 0 && !exit_) ::kill(pid_, sig);
}

bool ChildProcess::waitUntilCatching(std::vector<int> signals, std::chrono::milliseconds timeout) {
  uint64_t wanted = 0;
  // SigCgt is a mask with signal n at bit n - 1: SIGINT (2) gives 0x2 and SIGTERM (15) gives
  // 0x4000, so both together want 0x4002.
  for (int sig : signals) wanted |= uint64_t(1) << (sig - 1);
  const auto deadline = Clock::now() + timeout;
  const std::string path = "/proc/" + std::to_string(pid_) + "/status";
  for (;;) {
    if (exit_) return false;
    std::ifstream status(path);
    // Stays false when the status file cannot be opened, so a process that is gone ends the wait
    // as a zombie does.
    bool running = false;
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("State:", 0) == 0) running = line.find("Z (zombie)") == std::string::npos;
      if (line.rfind("SigCgt:", 0) == 0) {
        const uint64_t caught = std::stoull(line.substr(7), nullptr, 16);
        if ((caught & wanted) == wanted) return true;
      }
    }
    if (!running || Clock::now() >= deadline) return false;
    // Polls the child's state; the deadline, not this period, bounds the wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Polls waitpid without blocking, so that the deadline holds. Once exit_ is set, later calls skip
// the loop and return the same result.
std::optional<ExitResult> ChildProcess::waitExit(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!exit_) {
    int status = 0;
    pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got == pid_) {
      exit_ = WIFSIGNALED(status) ? ExitResult::killedBy(WTERMSIG(status))
                                  : ExitResult::exited(WEXITSTATUS(status));
      break;
    }
    if (got < 0 && errno != EINTR) throw systemError("waitpid", errno);
    if (Clock::now() >= deadline) return std::nullopt;
    // Polls the child's state; the deadline, not this period, bounds the wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::unique_lock<std::mutex> lock(mutex_);
  // The outcome is not looked at: a process the child started may hold stderr open past the
  // deadline, and the exit result is returned all the same.
  changed_.wait_until(lock, deadline, [this] {
    return stderrEnded_ && (stdoutEnded_ || stdoutStalled_ || stdoutClosing_);
  });
  return exit_;
}

ChildProcess::LinePredicate lineHasEvent(std::string name) {
  return [name = std::move(name)](const std::string& line) {
    // Parsing with exceptions off turns a line that is not JSON into a discarded value, which is
    // no object and so simply does not match.
    auto json = nlohmann::json::parse(line, nullptr, false);
    if (!json.is_object()) return false;
    auto it = json.find("event");
    return it != json.end() && it->is_string() && it->get<std::string>() == name;
  };
}
