// The taps on the apps that play on one sink: a record stream on each playback stream (sink
// input) that plays there, is not paused (corked) and belongs to the processes the capture
// takes, each handing its frames to the mix from the capture's origin.
//
// Playback streams come and go while the capture runs: one that appears on the sink or is
// moved onto it joins; one that ends, is corked or moved away leaves. None of this is a route
// change. PipeWire's pulse server does not always tell a client that a playback stream moved
// (while our tap is linked to the app, the app's node never pauses and no change event comes),
// though it answers with the new sink when asked: so the streams are asked about again on
// every sink event and every kRecheckMilliseconds.
//
// Each tap's own volume undoes the monitor's where the server applies it (see
// monitor_volume.h).
//
// Whether a stream's process is taken is decided once, when the stream is first seen, from
// its `application.process.id` and `application.process.binary`, or its client's when the
// stream names no process (see platform/process/process_selection.h).
//
// Everything runs on the loop thread or with the loop lock held, and nothing waits: the
// server's answers come back as callbacks, which are cancelled when the taps stop.
#pragma once

#include <pulse/pulseaudio.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/hardware/pulse/monitor_volume.h"
#include "platform/hardware/pulse/pending_questions.h"
#include "platform/hardware/pulse/record_stream.h"
#include "platform/process/process_selection.h"

class PulseMainLoop;
class TapConnections;
class TapMix;

class AppTaps {
 public:
  struct Sink {
    uint32_t index = PA_INVALID_INDEX;
    std::string monitorSource;
    pa_sample_spec spec{};
    pa_channel_map map{};
    bool monitorVolumeApplies = false;  // the server scales a tap by its monitor's volume
    uint32_t fragmentMilliseconds = RecordStream::kFragmentMilliseconds;  // asked for each tap
  };
  // Whether the capture takes the audio of the process behind a stream.
  using Wanted = std::function<bool(const StreamOwner& owner)>;
  static constexpr uint32_t kRecheckMilliseconds = 500;

  // origin: the capture's timeline origin (the clock stream's). Each tap is made on one of
  // connections (see tap_connections.h), which must outlive this.
  AppTaps(PulseMainLoop& loop, TapConnections& connections, std::shared_ptr<TapMix> mix, Sink sink, pa_usec_t origin,
          Wanted wanted);
  ~AppTaps();  // stop()
  AppTaps(const AppTaps&) = delete;
  AppTaps& operator=(const AppTaps&) = delete;

  // Lock held. Asks for every playback stream there is now.
  void start();
  // Lock held. Ends every tap and cancels every question still out.
  void stop();
  // Loop thread: a subscription event about sink input index.
  void onSinkInputEvent(pa_subscription_event_type_t kind, uint32_t index);
  // Loop thread or lock held: asks about every playback stream again.
  void recheck();
  // Loop thread: a subscription event about source index (the monitor's volume may change).
  void onSourceEvent(uint32_t index) { monitorVolume_.onSourceEvent(index); }

  // Lock held: the sink inputs tapped now, for tests and measurements.
  std::vector<uint32_t> tapped() const;

 private:
  // A question about the client of a sink input whose own properties name no process.
  struct ClientQuestion {
    AppTaps* taps;
    uint32_t sinkInput;
  };

  void consider(const pa_sink_input_info& info);
  void onMonitorVolume();
  void decide(uint32_t sinkInput, const StreamOwner& owner);
  void drop(uint32_t index);
  static void infoCallback(pa_context*, const pa_sink_input_info* info, int endOfList, void* self);
  static void clientCallback(pa_context*, const pa_client_info* info, int endOfList, void* question);
  static void recheckEvent(pa_mainloop_api*, pa_time_event* event, const struct timeval*, void* self);

  PulseMainLoop& loop_;
  std::shared_ptr<TapMix> mix_;
  const Sink sink_;
  const pa_usec_t origin_;
  Wanted wanted_;
  bool stopped_ = false;
  std::map<uint32_t, bool> taken_;                          // decided once per sink input
  std::set<uint32_t> asking_;                               // sink inputs whose client is asked about
  struct Tap {
    pa_context* connection = nullptr;
    std::unique_ptr<RecordStream> stream;  // may be one the server ended
  };
  TapConnections& connections_;
  std::map<uint32_t, Tap> taps_;
  PendingQuestions questions_;
  pa_time_event* recheck_ = nullptr;
  std::vector<std::unique_ptr<ClientQuestion>> clientQuestions_;  // freed by stop()
  MonitorVolume monitorVolume_;
};
