/*
 * Answers questions about processes by reading their entries under procRoot afresh on every call,
 * so two calls may see different states of one process. readSmallFile fetches the text and
 * takeNumber parses the ids; statAfterName feeds both parentOf and startTimeOf. anyAncestor
 * repeats parentOf upwards, and isSameOrDescendant is that walk with an equality test.
 * hostPidsForNamespacePid scans the directory and asks namespacePids about each numeric entry.
 */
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

// An empty file gives an empty string, a failed open or read gives nothing. The cap is tested
// before each read, so the text can pass it by less than one chunk.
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
    // Tested after each digit, so value never exceeds ten times int32_t's maximum plus 9 and
    // cannot overflow int64_t. On this return text keeps its digits.
    if (value > std::numeric_limits<int32_t>::max()) return std::nullopt;
    ++i;
  }
  if (i == 0) return std::nullopt;
  text.remove_prefix(i);
  return int32_t(value);
}

// The fields of <procRoot>/<pid>/stat after the command name (" state ppid ..."): the stat
// file is "pid (comm) state ppid ...", and comm is whatever the process named itself, up to 15
// bytes, parentheses and spaces included, so the fields start after its last ')'.
std::optional<std::string> statAfterName(int32_t pid, const std::string& procRoot) {
  if (pid < 1) return std::nullopt;
  std::optional<std::string> stat = readSmallFile(entryPath(procRoot, pid, "stat"));
  if (!stat) return std::nullopt;
  const size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  return stat->substr(close + 1);
}

}  // namespace

std::optional<int32_t> parentOf(int32_t pid, const std::string& procRoot) {
  const std::optional<std::string> fields = statAfterName(pid, procRoot);
  if (!fields) return std::nullopt;
  std::string_view rest = *fields;
  // Expects a space, a one-character state and a space: " S 812 ..." passes, and dropping three
  // characters leaves the parent's digits in front.
  if (rest.size() < 4 || rest[0] != ' ' || rest[1] == ' ' || rest[2] != ' ') return std::nullopt;
  rest.remove_prefix(3);
  const std::optional<int32_t> parent = takeNumber(rest);
  // The digits must end at a separator, so a field such as "12x" is refused rather than read as
  // 12.
  if (!parent || rest.empty() || (rest.front() != ' ' && rest.front() != '\n')) return std::nullopt;
  return parent;
}

bool isSameOrDescendant(int32_t pid, int32_t ancestor, const std::string& procRoot) {
  // anyAncestor never hands an id below 1 to its test, so this return only spares a walk that
  // could not match.
  if (ancestor < 1) return false;
  return anyAncestor(pid, [ancestor](int32_t p) { return p == ancestor; }, procRoot);
}

// pid itself is tested before anything is read, so it can match even when its own stat file is
// gone.
bool anyAncestor(int32_t pid, const std::function<bool(int32_t)>& test, const std::string& procRoot) {
  if (pid < 1) return false;
  if (test(pid)) return true;
  int32_t current = pid;
  for (int step = 0; step < kMaxProcessTreeDepth; ++step) {
    const std::optional<int32_t> parent = parentOf(current, procRoot);
    // A parent of 0 marks the top of the tree; an entry that names itself as parent would
    // otherwise repeat until the step limit.
    if (!parent || *parent < 1 || *parent == current) return false;
    if (test(*parent)) return true;
    current = *parent;
  }
  return false;
}

std::vector<int32_t> namespacePids(int32_t pid, const std::string& procRoot) {
  if (pid < 1) return {};
  const std::optional<std::string> status = readSmallFile(entryPath(procRoot, pid, "status"));
  if (!status) return {};
  constexpr std::string_view kKey = "NSpid:";
  // The newline in front ties the key to the start of a line; the increment below then steps over
  // it.
  size_t at = status->rfind(std::string("\n") + std::string(kKey));
  if (at != std::string::npos) {
    ++at;
  } else if (status->compare(0, kKey.size(), kKey) == 0) {
    at = 0;
  } else {
    return {};
  }
  // For "NSpid:\t4242\t7" the loop below returns {4242, 7}.
  std::string_view line = std::string_view(*status).substr(at + kKey.size());
  line = line.substr(0, line.find('\n'));
  std::vector<int32_t> ids;
  for (;;) {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty()) break;
    const std::optional<int32_t> id = takeNumber(line);
    // One malformed entry discards the whole list: a partial one would end in the wrong id, and
    // callers take the last as the innermost.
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
    // Leftover characters after the number mean the entry is no process directory, as with "12x";
    // names like "self" give no number at all.
    if (!pid || !name.empty() || *pid < 1) continue;
    const std::vector<int32_t> ids = namespacePids(*pid, procRoot);
    // For nsPid 2, a process listed as "4242 2" is taken, while the one listed only as "2" is not,
    // as it is in no nested namespace.
    if (ids.size() > 1 && ids.back() == nsPid) found.push_back(*pid);
  }
  ::closedir(dir);
  // readdir promises no order, and callers are told the result is ascending.
  std::sort(found.begin(), found.end());
  return found;
}

std::optional<uint64_t> startTimeOf(int32_t pid, const std::string& procRoot) {
  const std::optional<std::string> fields = statAfterName(pid, procRoot);
  if (!fields) return std::nullopt;
  // Field 3 (the state) follows the name; the start time is field 22.
  std::string_view rest = *fields;
  // Each round starts at the space before the numbered field and moves to the next space,
  // searching from index 1 to pass the current one. After the 19 rounds for fields 3 to 21, rest
  // starts at the space before field 22.
  for (int field = 3; field < 22; ++field) {
    const size_t space = rest.find(' ', 1);
    if (rest.empty() || rest.front() != ' ' || space == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(space);
  }
  if (rest.empty() || rest.front() != ' ') return std::nullopt;
  rest.remove_prefix(1);
  uint64_t value = 0;
  size_t digits = 0;
  for (; digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9'; ++digits) {
    // Leaves room for one more digit up to 9, so the next line cannot wrap around.
    if (value > (std::numeric_limits<uint64_t>::max() - 9) / 10) return std::nullopt;
    value = value * 10 + uint64_t(rest[digits] - '0');
  }
  if (digits == 0 || (digits < rest.size() && rest[digits] != ' ' && rest[digits] != '\n')) return std::nullopt;
  return value;
}

bool runsProgram(int32_t pid, const std::string& procRoot) {
  if (pid < 1) return false;
  const std::optional<std::string> commandLine = readSmallFile(entryPath(procRoot, pid, "cmdline"));
  return commandLine && !commandLine->empty();
}

// Tries the executable link, then the first argument, then the command name; a source that cannot
// be read or does not match only passes the question on to the next.
bool runsBinary(int32_t pid, const std::string& name, const std::string& procRoot) {
  if (pid < 1 || name.empty()) return false;
  // Without a slash, rfind gives npos and adding 1 wraps to 0, so the whole path is the name.
  auto fileName = [](std::string_view path) { return path.substr(path.rfind('/') + 1); };
  char target[4096];
  const ssize_t length = ::readlink(entryPath(procRoot, pid, "exe").c_str(), target, sizeof target);
  // readlink cuts a long target without an error and adds no terminator, so a completely filled
  // buffer may be truncated and is not used.
  if (length > 0 && size_t(length) < sizeof target) {
    std::string_view path(target, size_t(length));
    constexpr std::string_view kDeleted = " (deleted)";  // replaced on disk since it started
    if (path.size() > kDeleted.size() && path.substr(path.size() - kDeleted.size()) == kDeleted) {
      path.remove_suffix(kDeleted.size());
    }
    if (fileName(path) == name) return true;
  }
  if (const std::optional<std::string> commandLine = readSmallFile(entryPath(procRoot, pid, "cmdline"))) {
    // Arguments are separated by NUL bytes; without one, the whole text counts as the first
    // argument.
    const std::string_view first = std::string_view(*commandLine).substr(0, commandLine->find('\0'));
    if (!first.empty() && fileName(first) == name) return true;
  }
  if (std::optional<std::string> command = readSmallFile(entryPath(procRoot, pid, "comm"))) {
    if (!command->empty() && command->back() == '\n') command->pop_back();
    constexpr size_t kCommandBytes = 15;
    // name is cut the same way before comparing: "audio-player-daemon" matches the command
    // "audio-player-da". Longer names that share their first 15 bytes therefore match alike.
    if (!command->empty() && *command == std::string_view(name).substr(0, kCommandBytes)) return true;
  }
  return false;
}
