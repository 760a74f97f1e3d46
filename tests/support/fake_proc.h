// A /proc laid out as the kernel does, in a temporary folder, with only the files the process
// tree and the process selection read: stat (parent, start time), status (NSpid), cmdline,
// comm and the exe link.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/temporary_folder.h"

class FakeProc {
 public:
  struct Process {
    int32_t pid = 0;
    int32_t parent = 0;
    std::string comm = "app";
    std::vector<int32_t> nspid;  // its own pid alone when empty
    std::string exe;             // the executable's path: none (a kernel thread) when empty
    uint64_t startTime = 1000;
  };

  FakeProc() : folder_("fake-proc") {}
  std::string root() const { return folder_.path().string(); }

  // A process whose stat names parent and whose status has an NSpid line of nspid. It runs a
  // program (its command line is its exe) unless exe is empty.
  void add(int32_t pid, int32_t parent, const std::string& comm = "app", std::vector<int32_t> nspid = {});
  void add(const Process& process);
  void write(int32_t pid, const std::string& file, const std::string& text);

 private:
  TemporaryFolder folder_;
};
