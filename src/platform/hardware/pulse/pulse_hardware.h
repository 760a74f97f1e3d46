// The audio hardware layer over a PulseAudio server (PulseAudio itself, or PipeWire's pulse
// server).
//
// Objects and ids:
// - the system object 1: its 'dOut' is the server's default sink, resolved by name;
// - an output device is a sink, id kFirstDeviceID + the sink's index: 'uid ' its name, 'nsrt'
//   its rate, 'livn' whether it still exists;
// - a process is kFirstProcessID + its pid: the system object's 'id2p' translates a pid that
//   exists (/proc) to it, 'prs#' lists those of the processes whose playback streams report
//   them, and a process's 'ppid' is its pid;
// - a process tap is bound to the default sink of the last 'dOut' read, and to its processes
//   (all, all but some, or only some, each with its descendants): 'tfmt' is one channel of
//   packed float32 at that sink's rate;
// - an aggregate device stands for the capture of that sink at the tap's rate: 'nsrt' is that
//   rate, its input 'slay' one buffer. deviceStart connects a record stream on the sink's
//   monitor, which keeps time (see tap_mix.h), and a tap on each app that plays there (see
//   app_taps.h); the IO block gets the sum of the apps, one piece after another, on its queue.
//   What the output device's volume or mute does is not in it: each app is heard at its own
//   level.
//
// Route events, each posted to the listeners of the property it changes: the default sink
// named differently ('dOut' of 1); the sink's rate changed ('nsrt' of the device); the sink
// removed, the record stream ended by the server (killed, failed, moved, unlinked from its
// source, or silent for seconds after audio flowed), or the server gone ('livn' of the device).
// A watch added after its event has happened hears of it at once. After a new sink appears,
// the default is also asked of a new connection (see fresh_default_query.h).
//
// The server is reached on the first call; no server answering within a few seconds makes
// every call fail with 'stop'. Status meanings: status_codes.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/hardware/audio_hardware.h"
#include "platform/hardware/linux_objects.h"
#include "platform/hardware/property_listeners.h"
#include "platform/hardware/pulse/pulse_main_loop.h"
#include "platform/hardware/pulse/server_queries.h"

class AppTaps;
class ProcessSelection;
class FragmentQueue;
class FreshDefaultQuery;
class RecordStream;
class TapConnections;
class TapMix;

class PulseHardware : public AudioHardware {
 public:
  static constexpr AudioObjectID kFirstDeviceID = linux_objects::kFirstDeviceID;  // + sink index
  static constexpr AudioObjectID kFirstTapID = linux_objects::kFirstTapID;        // in creation order
  static constexpr AudioObjectID kFirstAggregateID = linux_objects::kFirstAggregateID;
  static constexpr AudioObjectID kFirstProcessID = linux_objects::kFirstProcessID;  // + pid
  // The least the mix goes out behind the clock (the taps of a moment come in the monitor's
  // server cycle or soon after it: a fragment and a timing reply's round trip are enough for a
  // tap that joins), the most it waits for a tap that comes late (see tap_mix.h), and how
  // much of the timeline it holds.
  static constexpr uint32_t kMixDelayMilliseconds = 40;
  static constexpr double kMaxMixWaitSeconds = 1.5;
  static constexpr double kMixSeconds = 4.0;
  static constexpr std::chrono::milliseconds kConnectTimeout{3000};
  // A stop brings in what played up to its request (see drain()), waiting at most this long
  // for each of its two steps, unless the capture queue is this far behind.
  static constexpr std::chrono::milliseconds kDrainWait{100};
  static constexpr double kDrainSeconds = 0.1;
  // What may wait for the capture queue before the oldest is dropped (and owed as silence).
  static constexpr double kBacklogSeconds = 2.0;
  // The fragment size the monitor and the taps ask of PulseAudio itself. The monitor's latency
  // is its sink's: the sink renders, and the server and audio-tap each wake, once per fragment,
  // so 30 ms fragments cost both sides about a third less than 20 ms ones did, for 10 ms more
  // latency. PipeWire's pulse server keeps RecordStream's default: there the fragment size
  // would become the quantum of the whole graph, every other app's included.
  static constexpr uint32_t kPulseAudioFragmentMilliseconds = 30;
  // The loop thread delivers one piece of at most kInlineMilliseconds of input (more than one
  // fragment) itself, and only when standard output has kInlineWriteRoom free: more than the
  // block writes for that much input at the highest output rate served (768000 Hz: 53760
  // bytes), so that its write never waits. Everything else goes through the capture queue.
  static constexpr uint32_t kInlineMilliseconds = kPulseAudioFragmentMilliseconds + 5;
  static constexpr size_t kInlineWriteRoom = 57344;
  // After a sink appears, a new connection is asked for the default this long after, and
  // again kFreshChecks - 1 times at this spacing: a session manager makes a new sink the
  // default a few hundred milliseconds after it appears.
  static constexpr uint32_t kFreshCheckMilliseconds = 1000;
  static constexpr uint32_t kFreshChecks = 3;

  // server: the server to reach; nullopt for the one the environment (PULSE_SERVER) and the
  // client configuration name.
  explicit PulseHardware(std::optional<std::string> server = std::nullopt);
  ~PulseHardware() override;

  OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                               uint32_t qualifierSize, const void* qualifier, uint32_t* outDataSize) override;
  OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address, uint32_t qualifierSize,
                           const void* qualifier, uint32_t* ioDataSize, void* outData) override;
  OSStatus addPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address, DispatchQueue& queue,
                               PropertyListenerBlock listener) override;
  OSStatus createProcessTap(const TapDescription& description, AudioObjectID* outTapID) override;
  OSStatus destroyProcessTap(AudioObjectID tapID) override;
  OSStatus createAggregateDevice(const AggregateDeviceDescription& description, AudioObjectID* outDeviceID) override;
  OSStatus destroyAggregateDevice(AudioObjectID deviceID) override;
  OSStatus createIOProcIDWithBlock(AudioDeviceIOProcID* outProcID, AudioObjectID device, DispatchQueue& queue,
                                   IOBlock block) override;
  OSStatus destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID) override;
  OSStatus deviceStart(AudioObjectID device, AudioDeviceIOProcID procID) override;
  OSStatus deviceStop(AudioObjectID device, AudioDeviceIOProcID procID) override;

  // For tests and measurements: the server's index of an aggregate device's running record
  // stream (PA_INVALID_INDEX when none runs), the sink inputs it taps now, and the frames
  // dropped for a stalled block.
  uint32_t recordStreamIndex(AudioObjectID aggregate);
  std::vector<uint32_t> tappedSinkInputs(AudioObjectID aggregate);
  uint64_t droppedFrames(AudioObjectID aggregate);
  // Whether a fragment may be delivered on the loop thread now (see deviceStart): by default,
  // when standard output, where the block writes, has kInlineWriteRoom free. A block that
  // may wait on anything else needs the capture queue always: pass a test that says no.
  // Set before deviceStart.
  void setInlineDelivery(std::function<bool()> allowed);

 private:
  std::function<bool()> inlineDelivery_;
  struct Device {
    uint32_t sinkIndex = 0;
    std::string name;
    uint32_t rate = 0;  // when the device was first seen, or its last change
    bool gone = false;
    bool rateChanged = false;
    bool streamLost = false;
  };
  using Processes = linux_objects::TapProcesses;
  struct Tap {
    AudioObjectID device = 0;
    std::string sinkName;
    uint32_t rate = 0;
    Uuid uuid;
    Processes processes;
  };
  struct IOProc {
    std::shared_ptr<const IOBlock> block;
    DispatchQueue* queue = nullptr;
  };
  struct Running {
    AudioDeviceIOProcID proc = 0;
    std::shared_ptr<FragmentQueue> fragments;
    std::shared_ptr<TapMix> mix;
    std::unique_ptr<RecordStream> stream;  // the monitor: the clock
    std::unique_ptr<TapConnections> connections;
    std::unique_ptr<AppTaps> apps;
  };
  struct Aggregate {
    AudioObjectID tap = 0;
    AudioObjectID device = 0;
    std::string sinkName;
    uint32_t rate = 0;
    Processes processes;
    std::map<AudioDeviceIOProcID, IOProc> procs;
    std::optional<Running> running;
  };

  // The pids of the processes whose playback streams report them, asked of the server.
  linux_objects::PlayingProcesses playingProcesses();
  // Lock not held. Reaches the server once; 0 or 'stop'.
  OSStatus ensureConnected();
  // Lock held from here on.
  AudioObjectID recordDevice(const SinkInfo& sink);
  OSStatus findDevice(AudioObjectID id, Device** device);
  static std::optional<Running> takeRunning(Aggregate& aggregate);
  static Running stopRunning(Running running);
  // Lock held, not on the loop thread nor the capture queue. Brings the last moments before a
  // stop requested at `requested` (monotonic nanoseconds) through the block: waits (at most
  // kDrainWait) for the clock and the taps to bring what played up to then, sends out all
  // the mix holds, and waits (at most kDrainWait again) for the capture queue to deliver it.
  // Does nothing when the capture queue is behind by more than kDrainSeconds.
  void drain(Running& running, uint64_t requested);
  void onServerEvent(pa_subscription_event_type_t type, uint32_t index);
  void onDefaultSinkSeen(const std::string& name);
  void onSinkSeen(const SinkInfo& sink);
  void onContextLost();
  void onStreamLost(AudioObjectID aggregate);
  // The record stream running as the server's source output index, or null.
  RecordStream* runningStream(uint32_t index);
  static void sourceOutputInfoEvent(pa_context*, const pa_source_output_info* info, int endOfList, void* self);
  static void serverInfoEvent(pa_context*, const pa_server_info* info, void* self);
  void scheduleFreshChecks();
  static void freshCheckEvent(pa_mainloop_api*, pa_time_event* event, const struct timeval*, void* self);
  static void sinkInfoEvent(pa_context*, const pa_sink_info* info, int endOfList, void* self);

  const std::optional<std::string> server_;
  PulseMainLoop loop_;

  std::mutex connectMutex_;
  bool connectAttempted_ = false;
  bool connected_ = false;

  // Guarded by the loop lock.
  PropertyListeners listeners_;
  std::map<AudioObjectID, Device> devices_;
  std::map<AudioObjectID, Tap> taps_;
  std::map<AudioObjectID, Aggregate> aggregates_;
  std::string resolvedDefault_;  // handed out by the last 'dOut' read
  std::string observedDefault_;  // the server's default sink as last seen
  // PulseAudio itself, not PipeWire's pulse server: one connection carries every tap well,
  // and the monitor's volume applies to the taps (see tap_connections.h, monitor_volume.h).
  bool pulseAudioItself_ = false;
  bool contextLost_ = false;
  pa_time_event* freshCheck_ = nullptr;
  uint32_t freshChecksLeft_ = 0;
  std::vector<std::unique_ptr<FreshDefaultQuery>> freshQueries_;
  AudioObjectID nextTap_ = kFirstTapID;
  AudioObjectID nextAggregate_ = kFirstAggregateID;
  AudioDeviceIOProcID nextProc_ = 1;
};
