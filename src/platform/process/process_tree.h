// Which process an audio stream belongs to, decided from /proc: a process and its
// descendants, and a sandboxed app's own view of its process id.
//
// A stream reports the pid of the process that plays it. That process is often not the one
// a supervisor names: an app plays from a helper it started (a browser's audio service), so a
// listed pid covers its descendants too. An app in a sandbox with a pid namespace of its own
// reports its in-sandbox pid, which means another process (or none) on the host; the
// "NSpid:" line of /proc/PID/status lists a process's pid in each namespace from the host's
// down to its own, so a host process whose innermost pid equals the reported one is a
// candidate. Several sandboxes give several candidates (each sandbox's first process is 1
// or 2 in it).
//
// Which of the candidates a stream belongs to, and what a list of processes covers, is
// decided in process_selection.h. What stays out of reach: a process that has ended (or whose
// /proc entry cannot be read) has no ancestry; a process that another user's sandbox hides
// from this /proc is not found.
//
// Every function reads the tree rooted at procRoot (default "/proc"), so tests can hand in a
// folder laid out the same way. Nothing here keeps state, and a read that fails counts as
// "no such process".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// The parent of pid, from the fourth field of <procRoot>/<pid>/stat; nothing when the file
// cannot be read or parsed. The second field, the command name in parentheses, may hold
// spaces and parentheses of its own, so the fields after it are read from its last ')'.
std::optional<int32_t> parentOf(int32_t pid, const std::string& procRoot = "/proc");

// True when pid is ancestor, or ancestor is found by walking pid's parents. Never true for an
// ancestor below 1. The walk gives up (false) at a parent it cannot read, at pid 0, and after
// kMaxProcessTreeDepth steps, so a tree that changes under it (or a fake one with a loop)
// cannot hold it.
bool isSameOrDescendant(int32_t pid, int32_t ancestor, const std::string& procRoot = "/proc");
inline constexpr int kMaxProcessTreeDepth = 1024;

// True when test holds for pid or for one of its ancestors, walked as isSameOrDescendant
// walks them (pid first, then each parent up to the root).
bool anyAncestor(int32_t pid, const std::function<bool(int32_t)>& test, const std::string& procRoot = "/proc");

// The ids of process pid in each pid namespace it belongs to, from the "NSpid:" line of
// <procRoot>/<pid>/status: the first is its pid in procRoot's own namespace, the last its own
// view of itself. Empty when the file cannot be read or has no such line that parses.
std::vector<int32_t> namespacePids(int32_t pid, const std::string& procRoot = "/proc");

// Every process of procRoot (ascending) whose "NSpid:" line has more than one entry and ends
// with nsPid: the processes that see themselves as nsPid inside a nested pid namespace.
std::vector<int32_t> hostPidsForNamespacePid(int32_t nsPid, const std::string& procRoot = "/proc");

// The start time of pid (field 22 of <procRoot>/<pid>/stat, in clock ticks since boot): with
// the pid, it names one process for good, since a pid is reused only by a process that starts
// later. Nothing when the file cannot be read or parsed.
std::optional<uint64_t> startTimeOf(int32_t pid, const std::string& procRoot = "/proc");

// Whether pid runs a program: its command line is not empty (kernel threads and zombies have
// none). Such a process is the only kind that can play audio.
bool runsProgram(int32_t pid, const std::string& procRoot = "/proc");

// Whether pid runs the binary named name: the file name of its executable
// (<procRoot>/<pid>/exe), of its first argument, or its command name (which the kernel cuts
// to 15 bytes). False for an empty name.
bool runsBinary(int32_t pid, const std::string& name, const std::string& procRoot = "/proc");
