// Runs one capture command the way a supervisor does and measures it: time from spawn to the
// first byte on its standard output, the intervals between reads of that output, its CPU time,
// voluntary context switches and peak resident memory, its private modified memory and
// proportional set size at the end of the capture, and the CPU time an audio server process
// spent meanwhile.
//
//   capture_probe [--seconds 30] [--server-pid PID[,PID...]] [--stop term|stdin] -- command args...
//   capture_probe --idle 30 --server-pid PID     (the server's CPU time with no capture)
// A server of several processes (PipeWire's graph daemon and its pulse server) is measured as
// the sum of their CPU times.
//
// The capture runs for --seconds after its first byte, then is asked to stop (SIGTERM, or
// the end of its standard input). Prints one line of key=value pairs; exits 1 when the
// command produced nothing or could not be run.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

double now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// utime + stime of a process, in seconds; -1 when it cannot be read.
double processCpu(pid_t pid) {
  if (pid <= 0) return -1;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t end = text.rfind(')');
  if (end == std::string::npos) return -1;
  // Fields after the command name start at field 3 (state); utime and stime are 14 and 15.
  std::vector<std::string> fields;
  size_t at = end + 2;
  while (at < text.size()) {
    size_t space = text.find(' ', at);
    if (space == std::string::npos) space = text.size();
    fields.push_back(text.substr(at, space - at));
    at = space + 1;
  }
  if (fields.size() < 13) return -1;
  double ticks = double(sysconf(_SC_CLK_TCK));
  return (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str())) / ticks;
}

// The process's private modified memory and proportional set size, in kB, from smaps_rollup;
// -1 when it cannot be read.
struct Memory {
  long privateDirtyKb = -1;
  long pssKb = -1;
};

Memory readMemory(pid_t pid) {
  Memory memory;
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  long kb = 0;
  std::string unit;
  while (rollup >> key) {
    if (key == "Private_Dirty:" && rollup >> kb >> unit) memory.privateDirtyKb = kb;
    else if (key == "Pss:" && rollup >> kb >> unit) memory.pssKb = kb;
  }
  return memory;
}

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  double position = fraction * double(values.size() - 1);
  size_t below = size_t(position);
  size_t above = std::min(below + 1, values.size() - 1);
  double weight = position - double(below);
  return values[below] * (1 - weight) + values[above] * weight;
}

int usage() {
  std::fprintf(stderr,
               "usage: capture_probe [--seconds S] [--server-pid PID[,PID...]] [--stop term|stdin] -- command args...\n"
               "       capture_probe --idle S --server-pid PID\n");
  return 2;
}

}  // namespace

// The CPU time of every server process, summed; -1 when none can be read.
double serverCpuTime(const std::vector<pid_t>& pids) {
  double total = -1;
  for (pid_t pid : pids) {
    double cpu = processCpu(pid);
    if (cpu >= 0) total = (total < 0 ? 0 : total) + cpu;
  }
  return total;
}

int main(int argc, char** argv) {
  double seconds = 30;
  double idle = 0;
  std::vector<pid_t> server;
  bool stopWithStdin = false;
  int commandAt = -1;
  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    if (option == "--") {
      commandAt = i + 1;
      break;
    }
    if (i + 1 >= argc) return usage();
    std::string value = argv[++i];
    if (option == "--seconds") {
      seconds = std::atof(value.c_str());
    } else if (option == "--idle") {
      idle = std::atof(value.c_str());
    } else if (option == "--server-pid") {
      for (size_t at = 0; at < value.size();) {
        size_t comma = value.find(',', at);
        if (comma == std::string::npos) comma = value.size();
        server.push_back(pid_t(std::atol(value.substr(at, comma - at).c_str())));
        at = comma + 1;
      }
    } else if (option == "--stop") {
      stopWithStdin = value == "stdin";
    } else {
      return usage();
    }
  }

  if (idle > 0) {
    double cpuBefore = serverCpuTime(server);
    double start = now();
    timespec pause{time_t(idle), long((idle - double(time_t(idle))) * 1e9)};
    while (nanosleep(&pause, &pause) != 0) {
    }
    std::printf("server_cpu_s=%.3f window_s=%.3f\n", serverCpuTime(server) - cpuBefore, now() - start);
    return 0;
  }
  if (commandAt < 0 || commandAt >= argc) return usage();

  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return 1;
  int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, devNull, 2);

  double cpuBefore = serverCpuTime(server);
  double spawned = now();
  pid_t pid = 0;
  int error = posix_spawnp(&pid, argv[commandAt], &actions, nullptr, argv + commandAt, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  close(devNull);
  if (error != 0) {
    std::fprintf(stderr, "capture_probe: cannot run %s: %s\n", argv[commandAt], std::strerror(error));
    return 1;
  }

  std::vector<double> readTimes;
  Memory memory;
  size_t bytes = 0;
  double firstByte = -1;
  bool asked = false;
  bool ended = false;
  std::vector<char> buffer(1 << 16);
  double giveUp = spawned + 30;  // no audio within this: the command does not work here
  while (!ended) {
    double t = now();
    if (!asked && firstByte >= 0 && t >= firstByte + seconds) {
      memory = readMemory(pid);  // at the end of the capture, while it still runs
      // Asked to stop; what it still writes is read (and not timed) until it ends.
      if (stopWithStdin) {
        close(in[1]);
        in[1] = -1;
      } else {
        kill(pid, SIGTERM);
      }
      asked = true;
      giveUp = t + 10;
    }
    if (t >= giveUp) {
      kill(pid, SIGKILL);
      giveUp = t + 1e9;
    }
    pollfd ready{out[0], POLLIN, 0};
    if (poll(&ready, 1, 5) <= 0) continue;
    ssize_t n = read(out[0], buffer.data(), buffer.size());
    if (n <= 0) {
      ended = true;
      break;
    }
    double at = now();
    if (firstByte < 0) {
      firstByte = at;
      giveUp = 1e300;  // it works; it runs until asked to stop
    }
    if (!asked) readTimes.push_back(at);
    bytes += size_t(n);
  }
  if (in[1] >= 0) close(in[1]);
  close(out[0]);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  double exited = now();
  double serverCpu = serverCpuTime(server) - cpuBefore;

  std::vector<double> intervals;
  for (size_t i = 1; i < readTimes.size(); ++i) intervals.push_back((readTimes[i] - readTimes[i - 1]) * 1000);
  double clientCpu = double(usage.ru_utime.tv_sec) + double(usage.ru_utime.tv_usec) * 1e-6 +
                     double(usage.ru_stime.tv_sec) + double(usage.ru_stime.tv_usec) * 1e-6;
  std::printf(
      "first_byte_ms=%.1f client_cpu_s=%.3f peak_rss_kb=%ld private_dirty_kb=%ld pss_kb=%ld voluntary_switches=%ld "
      "interval_median_ms=%.1f interval_p95_ms=%.1f server_cpu_s=%.3f window_s=%.3f bytes=%zu reads=%zu exit=%d\n",
      firstByte < 0 ? -1.0 : (firstByte - spawned) * 1000, clientCpu, long(usage.ru_maxrss), memory.privateDirtyKb,
      memory.pssKb, long(usage.ru_nvcsw),
      percentile(intervals, 0.5), percentile(intervals, 0.95), !server.empty() ? serverCpu : -1.0, exited - spawned, bytes,
      readTimes.size(), WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  return firstByte < 0 ? 1 : 0;
}
