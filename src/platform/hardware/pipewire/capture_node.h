// The capture node of ours: one PipeWire filter node whose input ports the apps' output ports
// are linked into. It never autoconnects and has no media class a session manager links: only
// the links that AppLinks makes reach it. It always processes, linked or not, so that the count
// goes on while no app plays (see pipewire_hardware.h for the clock).
//
// Its ports come in groups, one for every number of channels k from 1 to the output's: group
// k has k ports, and an app whose own channels are k of the output's is linked channel by
// channel into group k (see app_links.h). The graph sums the apps of a group at each port, and
// each cycle's mono frame is the sum over groups of the group's ports averaged: every app
// counts as the average of its own channels, whatever the output's layout, as on a stereo
// output. The ports are all made before the node is, so the data thread's view of them never
// changes; a port nobody links costs nothing per cycle.
//
// The ports carry the graph's rate, which may differ from the output's stated rate (a forced
// rate); the frames are then resampled to the output's (GraphRateResampler).
//
// The timeline starts at startTimeline(): every graph cycle hands on its frames where they
// belong by the cycle's time (the driver's, on the monotonic clock), first as silence from the
// origin up to the first cycle; CyclePlacement keeps the count on the time.
//
// A filter has no volume of its own, so no volume a session manager remembers for our node's
// name can scale the apps.
//
// The node counts as lost when the server ends it (destroyed, failed) or when it has
// processed before and then no cycle comes for kStallTicks ticks in a row.
#pragma once

#include <pipewire/pipewire.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/hardware/core_audio_types.h"
#include "platform/hardware/pipewire/cycle_placement.h"
#include "platform/hardware/pipewire/graph_rate_resampler.h"

class FrameSink;
class PipeWireLoop;

class CaptureNode {
 public:
  // A cycle's frames all come at once, so they are handed on as one piece (one call of the IO
  // block, one write): pieces cut smaller would reach a reader no sooner. Only a cycle longer
  // than this (the graph's quantum can reach 170 ms) is handed on in pieces of at most this.
  static constexpr uint32_t kPieceMilliseconds = 100;
  static constexpr uint32_t kTickMilliseconds = 500;
  static constexpr uint32_t kStallTicks = 8;

  // onLost runs on the loop thread, lock held, once.
  CaptureNode(PipeWireLoop& loop, std::shared_ptr<FrameSink> frames, std::function<void()> onLost);
  // Lock held: disconnects; no callback runs after it returns.
  ~CaptureNode();
  CaptureNode(const CaptureNode&) = delete;
  CaptureNode& operator=(const CaptureNode&) = delete;

  // Lock held, not on the loop thread. Makes the node with the port groups of an output of
  // outputChannels channels, handing on frames at rate, and waits until the server has made
  // it. 0, '!dev' when the server refuses it, 'stop' when the server has gone or does not
  // answer.
  OSStatus connect(uint32_t rate, uint32_t outputChannels, std::chrono::milliseconds timeout);
  // Lock held. The timeline starts now: what the node recorded before is dropped.
  void startTimeline();
  // The name of port `index` (from 0) of the group of `channels` ports, and how many ports a
  // node made for an output of outputChannels has.
  static std::string portName(uint32_t channels, uint32_t index);
  static size_t portCount(uint32_t outputChannels);
  // The channels an output named by its positions ("FL,FR"; empty or unreadable: stereo) has.
  static uint32_t channelCount(const std::string& positions);
  // The node's id in the graph, once connected.
  uint32_t nodeId() const { return nodeId_; }
  // True on the data thread while a cycle of a capture node is processed: what it hands on
  // may be delivered there, and nothing in that delivery may take a node down or wait for the
  // loop (the loop may be waiting for this cycle to end).
  static bool inCycle();

 private:
  static void stateChanged(void* self, pw_filter_state old, pw_filter_state state, const char* error);
  static void process(void* self, spa_io_position* position);
  static void tick(void* self, uint64_t expirations);
  void onProcess(const spa_io_position* position);  // data thread
  // Mixes a cycle's ports to mono in mono_; false when no port has a buffer.
  bool mixPorts(uint32_t frames);
  void lost();

  PipeWireLoop& loop_;
  std::shared_ptr<FrameSink> frames_;
  std::function<void()> onLost_;
  pw_filter* filter_ = nullptr;
  spa_hook listener_{};
  spa_source* timer_ = nullptr;
  uint32_t nodeId_ = 0;
  uint32_t rate_ = 0;
  // groups_[k - 1]: the port data of the group of k ports, made before the node and fixed.
  std::vector<std::vector<void*>> groups_;
  bool ready_ = false;
  bool lostReported_ = false;
  std::atomic<int64_t> origin_{0};  // monotonic nanoseconds; 0: not started

  // The data thread's own.
  std::unique_ptr<CyclePlacement> placement_;
  std::vector<float> mono_;
  std::unique_ptr<GraphRateResampler> resampler_;

  // Counted on the data thread, read by the tick.
  std::atomic<uint64_t> cycles_{0};
  uint64_t cyclesAtTick_ = 0;
  uint32_t quietTicks_ = 0;
};
