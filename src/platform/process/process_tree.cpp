#include "platform/process/process_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string_view>

namespace {

// A /proc file's text: the files read here are a few kilobytes at most, so a read stops at
// kMaxBytes rather than trusting a size that procfs does not report.
constexpr size_t kMaxBytes = 64 * 1024;

std::optional<std::string> readSmallFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char chunk[4096];
  while (text.size() < kMaxBytes) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(chunk, size_t(n));
  }
  ::close(fd);
  return text;
}

std::string entryPath(const std::string& procRoot, int32_t pid, const char* file) {
  return procRoot + "/" + std::to_string(pid) + "/" + file;
}

// A whole decimal number of at most int32_t's range from the front of text; the digits are
// taken off text. Nothing when text does not start with a digit or the number is too large.
std::optional<int32_t> takeNumber(std::string_view& text) {
  size_t i = 0;
  int64_t value = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    value = value * 10 + (text[i] - '0');
    if (value > std::numeric_limits<int32_t>::max()) return std::nullopt;
    ++i;
  }
  if (i == 0) return std::nullopt;
  text.remove_prefix(i);
  return int32_t(value);
}

// Whether pid or one of its ancestors is among listed (all of them 1 or above); one walk up
// the tree whatever the list's length.
bool ancestryMatches(int32_t pid, const std::vector<int32_t>& listed, const std::string& procRoot) {
  auto isListed = [&](int32_t p) { return std::find(listed.begin(), listed.end(), p) != listed.end(); };
  if (pid < 1) return false;
  if (isListed(pid)) return true;
  int32_t current = pid;
  for (int step = 0; step < kMaxProcessTreeDepth; ++step) {
    const std::optional<int32_t> parent = parentOf(current, procRoot);
    if (!parent || *parent < 1 || *parent == current) return false;
    if (isListed(*parent)) return true;
    current = *parent;
  }
  return false;
}

}  // namespace

std::optional<int32_t> parentOf(int32_t pid, const std::string& procRoot) {
  if (pid < 1) return std::nullopt;
  const std::optional<std::string> stat = readSmallFile(entryPath(procRoot, pid, "stat"));
  if (!stat) return std::nullopt;
  // "pid (comm) state ppid ...": comm is whatever the process named itself, up to 15 bytes.
  const size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  if (rest.size() < 4 || rest[0] != ' ' || rest[1] == ' ' || rest[2] != ' ') return std::nullopt;
  rest.remove_prefix(3);
  const std::optional<int32_t> parent = takeNumber(rest);
  if (!parent || rest.empty() || (rest.front() != ' ' && rest.front() != '\n')) return std::nullopt;
  return parent;
}

bool isSameOrDescendant(int32_t pid, int32_t ancestor, const std::string& procRoot) {
  if (ancestor < 1) return false;
  return ancestryMatches(pid, {ancestor}, procRoot);
}

std::vector<int32_t> namespacePids(int32_t pid, const std::string& procRoot) {
  if (pid < 1) return {};
  const std::optional<std::string> status = readSmallFile(entryPath(procRoot, pid, "status"));
  if (!status) return {};
  constexpr std::string_view kKey = "NSpid:";
  size_t at = status->rfind(std::string("\n") + std::string(kKey));
  if (at != std::string::npos) {
    ++at;
  } else if (status->compare(0, kKey.size(), kKey) == 0) {
    at = 0;
  } else {
    return {};
  }
  std::string_view line = std::string_view(*status).substr(at + kKey.size());
  line = line.substr(0, line.find('\n'));
  std::vector<int32_t> ids;
  for (;;) {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty()) break;
    const std::optional<int32_t> id = takeNumber(line);
    if (!id || (!line.empty() && line.front() != ' ' && line.front() != '\t')) return {};
    ids.push_back(*id);
  }
  return ids;
}

std::vector<int32_t> hostPidsForNamespacePid(int32_t nsPid, const std::string& procRoot) {
  std::vector<int32_t> found;
  if (nsPid < 1) return found;
  DIR* dir = ::opendir(procRoot.c_str());
  if (!dir) return found;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    const std::optional<int32_t> pid = takeNumber(name);
    if (!pid || !name.empty() || *pid < 1) continue;
    const std::vector<int32_t> ids = namespacePids(*pid, procRoot);
    if (ids.size() > 1 && ids.back() == nsPid) found.push_back(*pid);
  }
  ::closedir(dir);
  std::sort(found.begin(), found.end());
  return found;
}

bool matchesAny(int32_t reportedPid, const std::vector<int32_t>& listedPids, std::optional<int32_t> hostPidHint,
                const std::string& procRoot) {
  std::vector<int32_t> listed;
  for (const int32_t pid : listedPids) {
    if (pid >= 1) listed.push_back(pid);
  }
  if (listed.empty() || reportedPid < 1) return false;
  if (ancestryMatches(reportedPid, listed, procRoot)) return true;

  // Not a match as a host pid: perhaps it is a sandboxed process's own view of itself.
  std::optional<int32_t> host;
  if (hostPidHint && *hostPidHint >= 1) {
    const std::vector<int32_t> ids = namespacePids(*hostPidHint, procRoot);
    if (ids.size() > 1 && ids.back() == reportedPid) host = *hostPidHint;
  }
  if (!host) {
    const std::vector<int32_t> candidates = hostPidsForNamespacePid(reportedPid, procRoot);
    if (candidates.size() == 1) host = candidates.front();
  }
  return host && *host != reportedPid && ancestryMatches(*host, listed, procRoot);
}
