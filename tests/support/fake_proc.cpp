/*
 * Writes the few files of a process's folder as text in the kernel's layout, so code that is given
 * root() in place of /proc can parse them.
 */
#include "support/fake_proc.h"

#include <filesystem>
#include <fstream>

void FakeProc::add(int32_t pid, int32_t parent, const std::string& comm, std::vector<int32_t> nspid) {
  add(Process{pid, parent, comm, std::move(nspid), "/usr/bin/" + comm, 1000});
}

void FakeProc::add(const Process& process) {
  const std::string pid = std::to_string(process.pid);
  // Readers find values here by position: the parent is field 4 and the start time field 22, so
  // the number of fillers between them must stay as it is.
  write(process.pid, "stat",
        pid + " (" + process.comm + ") S " + std::to_string(process.parent) + " " + pid + " " + pid +
            " 0 -1 4194560 93 0 0 0 1 0 0 0 20 0 1 0 " + std::to_string(process.startTime) + " 1000 200 0\n");
  std::string line = "NSpid:";
  for (int32_t id : process.nspid.empty() ? std::vector<int32_t>{process.pid} : process.nspid) {
    line += "\t" + std::to_string(id);
  }
  write(process.pid, "status",
        "Name:\t" + process.comm + "\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t" + pid + "\nPid:\t" + pid +
            "\nPPid:\t" + std::to_string(process.parent) + "\n" + line + "\nNSpgid:\t" + pid +
            "\nVmPeak:\t    1000 kB\n");
  // The kernel keeps at most 15 characters of a name in comm.
  write(process.pid, "comm", process.comm.substr(0, 15) + "\n");
  // Each argument in cmdline ends with a NUL byte.
  write(process.pid, "cmdline", process.exe.empty() ? std::string() : process.exe + std::string(1, '\0'));
  const std::filesystem::path exe = folder_ / pid / "exe";
  // create_symlink fails on an existing link, so this lets the same pid be added again.
  std::filesystem::remove(exe);
  if (!process.exe.empty()) std::filesystem::create_symlink(process.exe, exe);
}

void FakeProc::write(int32_t pid, const std::string& file, const std::string& text) {
  std::filesystem::create_directories(folder_ / std::to_string(pid));
  std::ofstream(folder_ / std::to_string(pid) / file, std::ios::binary) << text;
}
