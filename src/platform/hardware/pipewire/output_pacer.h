// A node of ours in the output's group before any app plays there, so that an app's first
// graph cycle is short.
//
// An app is linked into the capture once the session manager has linked it to the output
// (see app_links.h), a round trip after its first cycle has begun; that cycle reaches the
// output but not the capture. Its length is the graph's quantum, which the nodes of the
// output's group set when the app starts: an app that asks for a large buffer (a pulse client
// with the default 2 s) starts the output at 2048 frames, and the capture would lose the first
// 43 ms of every such sound. So while no app is linked to the output, a node of ours, with no
// media class (no session manager or pulse client sees it) and its port never read, is linked
// from one of the output's monitor ports by a passive link: it is in the output's group
// without making the output run, and the first cycles of an app that starts there are at most
// kLatencyMilliseconds long. Short cycles cost every node of the group a wake-up each, so once
// an app is linked to the output the link goes (kReleaseMilliseconds later, when the capture's
// own links have long been running) and the apps' own quantum returns; an app that starts
// while others play has its first cycle at theirs.
//
// The node does not process while the output is idle and costs one empty callback per cycle
// while its link stands. Everything runs with the loop lock held; reconcile() after every
// change of the graph.
#pragma once

#include <pipewire/filter.h>
#include <pipewire/pipewire.h>

#include <cstdint>

#include "platform/hardware/pipewire/graph.h"

class PipeWireLoop;

class OutputPacer {
 public:
  // The longest graph cycle while an app starts on an idle output: what its first cycle,
  // which the capture misses, can last.
  static constexpr uint32_t kLatencyMilliseconds = 5;
  static constexpr uint32_t kReleaseMilliseconds = 250;

  OutputPacer(PipeWireLoop& loop, const Graph& graph, uint32_t output);
  ~OutputPacer();  // the node and its link go
  OutputPacer(const OutputPacer&) = delete;
  OutputPacer& operator=(const OutputPacer&) = delete;

  // Makes the node (not waiting for it); false when the server refuses.
  bool connect(uint32_t rate);
  // While no app is linked to the output: links the output's first monitor port into the node
  // once both are in the graph. Once one is: the link goes kReleaseMilliseconds later, unless
  // the output is left alone again first.
  void reconcile();

 private:
  static void process(void* self, spa_io_position* position);
  static void release(void* self, uint64_t expirations);
  void link();
  void unlink();

  PipeWireLoop& loop_;
  const Graph& graph_;
  const uint32_t output_;
  pw_filter* filter_ = nullptr;
  spa_hook listener_{};
  pw_proxy* link_ = nullptr;
  uint32_t linkedFrom_ = 0;  // the monitor port our link starts at
  spa_source* releaseTimer_ = nullptr;
  bool releaseArmed_ = false;
};
