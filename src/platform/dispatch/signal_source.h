// A stop-signal source: the signal's handler writes its number to a self-pipe, and a reader
// posts the event handler to the queue. Once resumed, the signal no longer ends the process.
#pragma once

#include <functional>

class DispatchQueue;

class SignalSource {
 public:
  SignalSource(int signalNumber, DispatchQueue& queue);
  ~SignalSource();
  SignalSource(const SignalSource&) = delete;
  SignalSource& operator=(const SignalSource&) = delete;

  void setEventHandler(std::function<void()> handler);
  // Arms the source: installs the signal handler; each delivery posts the event handler.
  void resume();

 private:
  struct State;
  State* state_;
};
