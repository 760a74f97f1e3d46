// The server's default sink as a new connection sees it. PipeWire's pulse server keeps a view
// of the graph for each client, and now and then a client connected while a new sink appears
// never hears that the default then moved to it: its events and its own answers keep naming
// the old default, while any client that connects later names the new one.
//
// The question is asked on a thread of its own, over a loop of its own: making a client
// context reads the client configuration from files, and connecting may look at the X
// display, none of which the capture's loop thread may wait for. The answer (nothing when the
// server does not answer within the timeout) comes through the callback, once, on the query's
// thread, unless the query was cancelled first.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class FreshDefaultQuery {
 public:
  using Answer = std::function<void(const std::string& defaultSink)>;
  // Starts asking server (nullopt: the environment's) at once.
  FreshDefaultQuery(std::optional<std::string> server, std::chrono::milliseconds timeout, Answer answer);
  // Cancels; the thread finishes on its own.
  ~FreshDefaultQuery();
  FreshDefaultQuery(const FreshDefaultQuery&) = delete;
  FreshDefaultQuery& operator=(const FreshDefaultQuery&) = delete;

  // After it returns the answer never runs; waits for an answer that is running now, so the
  // caller must not hold anything that answer takes.
  void cancel();
  // Answered or given up: the owner may free it.
  bool done() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};
