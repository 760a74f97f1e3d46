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
// or 2 in it); such a pid is ambiguous and matched as a host pid only.
//
// What stays out of reach: a process that has ended (or whose /proc entry cannot be read) has
// no ancestry, so it matches only a listed pid equal to its own; a pid reused since the
// stream appeared is taken for the new process; a process that another user's sandbox hides
// from this /proc is not found.
//
// Every function reads the tree rooted at procRoot (default "/proc"), so tests can hand in a
// folder laid out the same way. Nothing here keeps state, and a read that fails counts as
// "no such process".
#pragma once

#include <cstdint>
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

// The ids of process pid in each pid namespace it belongs to, from the "NSpid:" line of
// <procRoot>/<pid>/status: the first is its pid in procRoot's own namespace, the last its own
// view of itself. Empty when the file cannot be read or has no such line that parses.
std::vector<int32_t> namespacePids(int32_t pid, const std::string& procRoot = "/proc");

// Every process of procRoot (ascending) whose "NSpid:" line has more than one entry and ends
// with nsPid: the processes that see themselves as nsPid inside a nested pid namespace.
std::vector<int32_t> hostPidsForNamespacePid(int32_t nsPid, const std::string& procRoot = "/proc");

// Whether a stream that reports reportedPid belongs to any of listedPids (host pids): the
// reported pid, taken as a host pid, is one of them or a descendant of one; else, when it
// names a process in a nested namespace unambiguously, that process is. The mapping is
// unambiguous when hostPidHint names a process whose innermost pid is reportedPid (a host pid
// the caller knows for the same client, such as its socket's peer credentials), or else when
// exactly one host process has reportedPid as its innermost pid. False for an empty list and
// for a reported pid below 1.
bool matchesAny(int32_t reportedPid, const std::vector<int32_t>& listedPids,
                std::optional<int32_t> hostPidHint = std::nullopt, const std::string& procRoot = "/proc");
