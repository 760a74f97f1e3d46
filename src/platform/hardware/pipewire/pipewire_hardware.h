// The audio hardware layer over PipeWire's own protocol (libpipewire).
//
// Objects and ids (numbered as in pulse/, see linux_objects.h):
// - the system object 1: its 'dOut' is the output named by the `default` metadata's
//   default.audio.sink, which the session manager keeps;
// - an output device is an Audio/Sink node, id kFirstDeviceID + the node's id: 'uid ' its
//   node.name, 'nsrt' its audio.rate, 'livn' whether it still exists;
// - a process is kFirstProcessID + its pid: 'id2p' translates a pid that exists (/proc), 'prs#'
//   lists the processes of the apps' playback streams (Stream/Output/Audio nodes), 'ppid' its pid;
// - a process tap is bound to the output of the last 'dOut' read and to its processes (all, all
//   but some, or only some, each with its descendants): 'tfmt' is one channel of packed
//   float32 at that output's rate;
// - an aggregate device stands for the capture of that output at the tap's rate: 'nsrt' that
//   rate, its input 'slay' one buffer. deviceStart makes one capture node of ours that never
//   autoconnects (capture_node.h) and links into it the output ports of each wanted app that
//   plays on the output (app_links.h); the graph sums the apps at the node's input ports, and
//   the IO block gets their average over the output's channels, one piece after another, on its
//   queue. The output's own volume and mute are not in it: each app is heard at its own level.
//
// The clock: the capture node always processes, linked or not. While an app plays, the node
// is linked to it and so runs in the output's own graph cycles, driven by the output's clock.
// While none plays, the graph gives the unlinked node a driver of its own choosing (on a
// desktop the output, or a timer when the output sleeps), and the count follows that driver's
// cycles; the timeline is kept true to the monotonic clock either way (capture_node.h). The
// node runs in the graph's cycles, so a cycle in which an app linked into it comes late is lost
// to the capture as well (as silence, in its place).
//
// Route events, each posted to the listeners of the property it changes: the default output
// named differently ('dOut' of 1); the output's rate changed ('nsrt' of the device); the
// output removed, the capture node ended by the server (destroyed, failed, or silent for
// seconds after it ran), the session manager gone (its `default` metadata removed: a restarted
// one may route everything anew), or the server gone ('livn' of the device). A watch added
// after its event has happened hears of it at once.
//
// The server is reached on the first call; none answering within kConnectTimeout makes every
// call fail with 'stop'. Nothing on the loop thread blocks: the IO block runs on its queue.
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
#include "platform/hardware/pipewire/pipewire_loop.h"
#include "platform/hardware/property_listeners.h"

class AppLinks;
class CaptureNode;
class FragmentQueue;
class Graph;
class OutputPacer;

class PipeWireHardware : public AudioHardware {
 public:
  static constexpr std::chrono::milliseconds kConnectTimeout{3000};
  // What may wait for the capture queue before the oldest is dropped (and owed as silence).
  static constexpr double kBacklogSeconds = 2.0;
  // A cycle's frames are delivered on the data thread itself, within the cycle, when the
  // capture queue is idle and standard output (where the block writes) has this much room:
  // one thread wakes for a cycle instead of two. Otherwise, and for any backlog, the capture
  // queue delivers, so that a stalled reader never holds up the graph.
  static constexpr size_t kInlineWriteRoom = 40960;

  PipeWireHardware();
  ~PipeWireHardware() override;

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

  // For tests and measurements: the capture node of a running aggregate device (0 when none
  // runs) and the app nodes linked into it now.
  uint32_t captureNode(AudioObjectID aggregate);
  std::vector<uint32_t> linkedApps(AudioObjectID aggregate);

 private:
  struct Device {
    uint32_t node = 0;
    std::string name;
    uint32_t rate = 0;  // when the device was first seen, or its last change
    bool gone = false;
    bool rateChanged = false;
    bool streamLost = false;
  };
  using Processes = linux_objects::TapProcesses;
  struct Tap {
    AudioObjectID device = 0;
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
    std::unique_ptr<CaptureNode> node;
    std::unique_ptr<AppLinks> links;
    std::unique_ptr<OutputPacer> pacer;
  };
  struct Aggregate {
    AudioObjectID device = 0;
    uint32_t rate = 0;
    Processes processes;
    std::map<AudioDeviceIOProcID, IOProc> procs;
    std::optional<Running> running;
  };

  OSStatus ensureConnected();  // lock not held
  // The pids that the apps' playback streams report (lock held when called).
  linux_objects::PlayingProcesses playingProcesses();
  // Lock held from here on.
  OSStatus findDevice(AudioObjectID id, Device** device);
  static std::optional<Running> takeRunning(Aggregate& aggregate);
  // The hand-off of a running capture's fragments (see kInlineWriteRoom). A block whose write
  // fails there stops its capture and ends the process from inside the cycle: the teardown
  // calls refuse on the data thread ('nope'), since the node cannot be taken down within its
  // own cycle nor the loop lock waited for there, and the server removes what the process
  // leaves when it ends.
  static void deliverInCycle(std::shared_ptr<FragmentQueue> fragments);
  void onGraphChange();
  void onLost();
  void notifyAllAlive();

  PipeWireLoop loop_;
  std::unique_ptr<Graph> graph_;
  std::mutex connectMutex_;
  bool connectAttempted_ = false;
  bool connected_ = false;

  // Guarded by the loop lock.
  PropertyListeners listeners_;
  std::map<AudioObjectID, Device> devices_;
  std::map<AudioObjectID, Tap> taps_;
  std::map<AudioObjectID, Aggregate> aggregates_;
  std::string resolvedDefault_;  // handed out by the last 'dOut' read
  std::string observedDefault_;  // the default output as last seen
  bool lost_ = false;            // the server or its session manager has gone
  AudioObjectID nextTap_ = linux_objects::kFirstTapID;
  AudioObjectID nextAggregate_ = linux_objects::kFirstAggregateID;
  AudioDeviceIOProcID nextProc_ = 1;
};
