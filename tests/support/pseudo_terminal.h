// A pseudo-terminal for a child's standard output: pass path() as ChildOptions::stdoutFile.
// Both ends stay open for the object's life, so what the child wrote can still be read after
// it has ended.
#pragma once

#include <chrono>
#include <string>

class PseudoTerminal {
 public:
  PseudoTerminal();  // throws std::runtime_error when no pseudo-terminal can be had
  ~PseudoTerminal();
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  // The terminal device the child writes to (/dev/pts/N).
  const std::string& path() const { return path_; }
  // Reads what arrived on the terminal until the text contains wanted or the deadline passes,
  // and returns all of it (line feeds come out as CR LF, as a terminal shows them).
  std::string readUntil(const std::string& wanted, std::chrono::milliseconds timeout);

 private:
  int controller_ = -1;
  int device_ = -1;
  std::string path_;
  std::string received_;
};
