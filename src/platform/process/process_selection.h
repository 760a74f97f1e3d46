// Which audio streams a capture takes, by the processes a supervisor listed: every process but
// the excluded, or only the included less the excluded, each listed process standing for
// itself and its descendants. Every backend decides through this one class, once for each
// stream, when the stream is first seen.
//
// A stream names its process only as the app reported it (`application.process.id` and
// `application.process.binary`). An app in a sandbox with a pid namespace of its own reports
// its in-sandbox pid, which two sandboxes may share and which means another process (or none)
// on the host. So a stream's pid is turned into the host processes it may be (see
// candidates()): the process with that pid on the host, and every process whose innermost pid
// in a nested namespace is that pid ("NSpid:"); where the stream names its binary, only those
// that run it, unless none does. A server that vouches for the host pid (its peer's
// credentials) settles it.
//
// When several candidates remain, the stream cannot be told apart from another app's, and the
// decision errs on the side of leaving it out: an exclusion that covers any candidate leaves
// the stream out (an excluded app never leaks in), and an inclusion keeps it only when it
// covers every candidate (an app nobody listed is never recorded).
//
// Each listed process is held with its start time from setup: once it has ended, a later
// process that reuses its pid is not it (nor are that process's descendants). A stream whose
// process has ended before it was seen has no ancestry, and matches only a listed pid equal to
// its own.
//
// Reads /proc (procRoot, for tests) and keeps no state but the listed processes; a read that
// fails counts as "no such process". Decisions read a few files per candidate and walk the
// candidates' parents; nothing is read when no process is listed, and every process of /proc
// only when the stream's pid is not a host process of ours running the binary it names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The process behind an audio stream, as the stream and its server name it.
struct StreamOwner {
  std::optional<int32_t> pid;      // the pid the app reported, in its own pid namespace
  std::string binary;              // the app's binary file name, "" when not given
  std::optional<int32_t> hostPid;  // the client's host pid, when the server knows it for sure
};

class ProcessSelection {
 public:
  // all: every process is taken but the excluded; otherwise only the included, less the
  // excluded. Pids below 1 are no processes and are dropped. Reads each one's start time.
  ProcessSelection(bool all, const std::vector<int32_t>& included, const std::vector<int32_t>& excluded,
                   std::string procRoot = "/proc");

  // Whether the capture takes the stream of owner. A stream that names no process is taken
  // unless only some processes are.
  bool wants(const StreamOwner& owner) const;

  // The host processes owner may be, ascending; empty when none is alive.
  std::vector<int32_t> candidates(const StreamOwner& owner) const;

 private:
  struct Listed {
    int32_t pid = 0;
    std::optional<uint64_t> startTime;  // nothing when the process was gone at setup
  };
  // Whether hostPid, or a process above it, is one of listed.
  bool covers(int32_t hostPid, const std::vector<Listed>& listed) const;
  std::vector<Listed> snapshot(const std::vector<int32_t>& pids) const;

  bool all_;
  std::string procRoot_;
  std::vector<Listed> included_;
  std::vector<Listed> excluded_;
};
