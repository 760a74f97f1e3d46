// The server's default sink as a new connection sees it. PipeWire's pulse server keeps a view
// of the graph for each client, and now and then a client connected while a new sink appears
// never hears that the default then moved to it: its events and its own answers keep naming
// the old default, while any client that connects later names the new one.
//
// Runs on the loop thread of the connection it is made beside, with the loop lock held; the
// answer (or nothing, when the server does not answer) comes through the callback, once. The
// owner frees it after the answer or before the loop ends.
#pragma once

#include <pulse/pulseaudio.h>

#include <functional>
#include <optional>
#include <string>

class FreshDefaultQuery {
 public:
  using Answer = std::function<void(const std::string& defaultSink)>;
  // Connects to server (nullopt: the environment's) through api at once.
  FreshDefaultQuery(pa_mainloop_api* api, const std::optional<std::string>& server, Answer answer);
  ~FreshDefaultQuery();  // disconnects; no callback after
  FreshDefaultQuery(const FreshDefaultQuery&) = delete;
  FreshDefaultQuery& operator=(const FreshDefaultQuery&) = delete;

  // Answered, or the connection failed: the owner may free it.
  bool done() const { return done_; }

 private:
  static void stateCallback(pa_context* context, void* self);
  static void serverInfoCallback(pa_context* context, const pa_server_info* info, void* self);
  void finish();

  pa_context* context_ = nullptr;
  Answer answer_;
  bool done_ = false;
};
