#include "platform/process/process_selection.h"

#include <algorithm>
#include <utility>

#include "platform/process/process_tree.h"

ProcessSelection::ProcessSelection(bool all, const std::vector<int32_t>& included,
                                   const std::vector<int32_t>& excluded, std::string procRoot)
    : all_(all), procRoot_(std::move(procRoot)), included_(snapshot(included)), excluded_(snapshot(excluded)) {}

std::vector<ProcessSelection::Listed> ProcessSelection::snapshot(const std::vector<int32_t>& pids) const {
  std::vector<Listed> listed;
  for (const int32_t pid : pids) {
    if (pid >= 1) listed.push_back(Listed{pid, startTimeOf(pid, procRoot_)});
  }
  return listed;
}

std::vector<int32_t> ProcessSelection::candidates(const StreamOwner& owner) const {
  // A host pid the server vouches for is the process, when it is alive and is the one that
  // reported the pid (its innermost pid is the reported one).
  if (owner.hostPid && *owner.hostPid >= 1 && runsProgram(*owner.hostPid, procRoot_)) {
    const std::vector<int32_t> ids = namespacePids(*owner.hostPid, procRoot_);
    if (!owner.pid || (!ids.empty() && ids.back() == *owner.pid)) return {*owner.hostPid};
  }
  if (!owner.pid || *owner.pid < 1) return {};
  // The usual case, a host app: the host process with that pid runs the binary named. A
  // sandboxed process that sees itself as that same pid and runs that same binary is too
  // unlikely to read every process of /proc for, on every stream.
  if (!owner.binary.empty() && runsBinary(*owner.pid, owner.binary, procRoot_) && runsProgram(*owner.pid, procRoot_) &&
      namespacePids(*owner.pid, procRoot_).size() == 1) {
    return {*owner.pid};
  }
  std::vector<int32_t> found = hostPidsForNamespacePid(*owner.pid, procRoot_);
  if (runsProgram(*owner.pid, procRoot_)) found.push_back(*owner.pid);
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  // The binary tells sandboxes apart that share the pid; when none runs it (a wrapper, a name
  // the app set itself), it tells nothing.
  std::vector<int32_t> running;
  std::copy_if(found.begin(), found.end(), std::back_inserter(running),
               [&](int32_t pid) { return runsBinary(pid, owner.binary, procRoot_); });
  return running.empty() ? found : running;
}

bool ProcessSelection::covers(int32_t hostPid, const std::vector<Listed>& listed) const {
  if (listed.empty()) return false;
  return anyAncestor(
      hostPid,
      [&](int32_t pid) {
        return std::any_of(listed.begin(), listed.end(), [&](const Listed& one) {
          return one.pid == pid && (!one.startTime || startTimeOf(pid, procRoot_) == one.startTime);
        });
      },
      procRoot_);
}

bool ProcessSelection::wants(const StreamOwner& owner) const {
  const bool named = (owner.pid && *owner.pid >= 1) || (owner.hostPid && *owner.hostPid >= 1);
  if (!named) return all_;
  if (all_ && excluded_.empty()) return true;
  const std::vector<int32_t> found = candidates(owner);
  if (found.empty()) {
    // Its process has ended: only its own pid, listed, is known to be it.
    const int32_t pid = owner.pid.value_or(owner.hostPid.value_or(0));
    auto listedAs = [pid](const std::vector<Listed>& listed) {
      return std::any_of(listed.begin(), listed.end(), [pid](const Listed& one) { return one.pid == pid; });
    };
    return (all_ || listedAs(included_)) && !listedAs(excluded_);
  }
  const bool excluded = std::any_of(found.begin(), found.end(), [&](int32_t pid) { return covers(pid, excluded_); });
  if (excluded) return false;
  return all_ || std::all_of(found.begin(), found.end(), [&](int32_t pid) { return covers(pid, included_); });
}
