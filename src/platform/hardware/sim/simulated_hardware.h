// Audio hardware simulated from a scenario: deterministic, with a log of every call made to it.
//
// Objects:
// - the system object 1; the output device, with the scenario's id (0 means "no default
//   device": 'dOut' then reads 0 and no object 0 exists);
// - the scenario's processes, one process object each, with ids from 1000 upward in scenario
//   order, skipping the output device's id;
// - taps and aggregate devices get ids from 100 upward in creation order, skipping the output
//   device's id and the process objects', so one capture's tap is 100 and its aggregate
//   device 101;
// - IO proc ids count from 1.
//
// Properties: system 'dOut', 'id2p' (qualifier: the pid as an int32_t; 0 for a pid the
// scenario does not name) and 'prs#' (the playing processes' objects, in scenario order);
// process 'ppid'; output device 'uid ', 'nsrt', 'livn'; tap 'tfmt'; aggregate device 'nsrt',
// 'livn' and, in the input scope, 'slay'. Fixed-size reads need exactly their size ('!siz'
// otherwise); 'slay' and 'prs#' need at least the size that getPropertyDataSize gives; 'id2p'
// needs a qualifier of exactly 4 bytes ('!siz' otherwise). An unknown object gives '!obj', an
// unknown property 'who?', a null pointer argument 'nope'. createProcessTap refuses with '!obj'
// a description whose lists name an object that is not a process (includedProcesses only
// counts when the tap is not global).
//
// Time: the clock starts at 0 when the hardware is made. From deviceStart on, an IO proc gets
// one cycle of io.framesPerCycle frames each time that many frames have arrived at
// io.cycleRate (cycle k at (k + 1) * framesPerCycle / cycleRate seconds after its start),
// except during pauses. Scenario changes are announced at their time after the first
// deviceStart, one task per listener of that object and selector, given the property's global
// address; "tap" and "aggregate" mean the last one created. Cycles and changes are posted to
// the queues their blocks were registered with, never run directly. With SimClock::RealTime a
// timer thread of the hardware follows the steady clock; with SimClock::Manual nothing happens
// until the test calls advance(seconds), which posts everything that fell due, in time order,
// before it returns:
//
//   SimulatedHardware hw(scenario);            // SimClock::Manual
//   ... create the tap, the aggregate device and an IO proc on a NoWorker queue, start it ...
//   hw.advance(0.1);                           // ten cycles of the default scenario posted
//   captureQueue.drain();                      // and run, on the test's thread
//
// A cycle still runs its block after a teardown call only if it had already passed its
// running check; the block stays alive until every posted cycle holding it is done. At most
// two seconds of cycles wait on a queue at once: later cycles are lost (droppedCycles()), as
// real hardware loses IO cycles it cannot deliver.
//
// The queues handed in must outlive the hardware's posting to them: the hardware does not
// refer to itself from posted tasks, but it does post to those queues until the proc is
// stopped or destroyed (IO) or for good (listeners).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/hardware/audio_hardware.h"
#include "platform/hardware/sim/scenario.h"
#include "platform/hardware/sim/signal_generator.h"

enum class SimClock { RealTime, Manual };

class SimulatedHardware final : public AudioHardware {
 public:
  static constexpr AudioObjectID kFirstCreatedID = 100;
  static constexpr AudioObjectID kFirstProcessID = 1000;

  explicit SimulatedHardware(Scenario scenario, SimClock clock = SimClock::Manual);
  ~SimulatedHardware() override;
  SimulatedHardware(const SimulatedHardware&) = delete;
  SimulatedHardware& operator=(const SimulatedHardware&) = delete;

  OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address, uint32_t qualifierSize,
                               const void* qualifier, uint32_t* outDataSize) override;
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

  // Manual clock only (ignored in real time): moves time on by seconds and posts every IO
  // cycle and change that fell due. Draining the queues is the caller's business.
  void advance(double seconds);
  // Seconds on the hardware's clock since it was made.
  double now() const;

  // One line per call, in call order (format: method name, then object=, selector=,
  // qualifier=, proc=, out= and status= as they apply). qualifier= is written for a qualifier
  // of 4 bytes, as an int32_t (the pid of 'id2p'). createProcessTap adds the description's
  // process lists unless the tap is global and excludes nothing: include=[...] for a tap that
  // is not global, exclude=[...] when it excludes processes; each item is the pid of the
  // process object ('ppid'), or #id for an id that is no process object. For example:
  //   getPropertyData object=1 selector=id2p qualifier=4242 status=0
  //   createProcessTap include=[4242,4343] exclude=[4343] out=100 status=0
  std::vector<std::string> callLog() const;
  // Also appends each later line to fd, one write per line (the fd stays the caller's).
  void appendCallLogTo(int fd);

  // What the last creation call was given, whatever it returned.
  std::optional<TapDescription> lastTapDescription() const;
  std::optional<AggregateDeviceDescription> lastAggregateDescription() const;
  // IO cycles lost because their queue already held two seconds of them.
  uint64_t droppedCycles() const;
  const Scenario& scenario() const { return scenario_; }

 private:
  // What an IO proc shares with the cycles posted for it.
  struct ProcShared {
    IOBlock block;
    std::atomic<bool> running{false};
    std::atomic<uint32_t> pending{0};
  };
  struct Proc {
    AudioObjectID device = 0;
    DispatchQueue* queue = nullptr;
    std::shared_ptr<ProcShared> shared;
    double startTime = 0;
    uint64_t nextCycle = 0;
  };
  struct Listener {
    AudioObjectID object;
    uint32_t selector;
    DispatchQueue* queue;
    std::shared_ptr<PropertyListenerBlock> block;
  };
  enum class Kind { None, System, OutputDevice, Process, Tap, Aggregate };

  Kind kindOf(AudioObjectID object) const;
  OSStatus failure(SimCall call) const;
  // The size of a property, or a failure status; also names the fail entry that governs it.
  OSStatus propertySize(AudioObjectID object, const AudioObjectPropertyAddress& address, uint32_t* size) const;
  AudioObjectID allocateID();
  // A tap or aggregate creation: the scripted failure, else refusal when it is not
  // kAudioHardwareNoError, else a fresh id recorded in objects and last; the call is logged
  // with details after its name. Called with the lock held.
  OSStatus createObject(const std::string& call, SimCall which, std::set<AudioObjectID>& objects, AudioObjectID& last,
                        AudioObjectID* outID, OSStatus refusal = 0);
  // The process lists of a tap description as the call log writes them, and whether every
  // listed id is a process object.
  std::string processLists(const TapDescription& description, bool* allProcesses) const;
  void logCall(const std::string& line);
  double nowLocked() const;
  double cycleDue(const Proc& proc, uint64_t cycle) const;
  bool paused(double sinceStart) const;
  // Posts every cycle and change due at or before time t, earliest first.
  void postDue(double t);
  void postCycle(Proc& proc);
  void postChange(const SimChange& change);
  // The earliest time something falls due, or infinity.
  double nextDue() const;
  void timerLoop();

  const Scenario scenario_;
  const SimClock clock_;
  const SignalGenerator generator_;
  const uint32_t maxPendingCycles_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool closing_ = false;
  double manualNow_ = 0;
  std::chrono::steady_clock::time_point origin_;

  std::vector<std::string> log_;
  int logFd_ = -1;

  // Process object id to its index in the scenario's processes, fixed once made.
  std::map<AudioObjectID, size_t> processObjects_;
  AudioObjectID nextID_ = kFirstCreatedID;
  std::set<AudioObjectID> taps_;
  std::set<AudioObjectID> aggregates_;
  AudioObjectID lastTap_ = 0;
  AudioObjectID lastAggregate_ = 0;
  std::optional<TapDescription> lastTapDescription_;
  std::optional<AggregateDeviceDescription> lastAggregateDescription_;

  AudioDeviceIOProcID nextProc_ = 1;
  std::map<AudioDeviceIOProcID, Proc> procs_;
  std::vector<Listener> listeners_;
  std::optional<double> changesOrigin_;
  size_t nextChange_ = 0;
  uint64_t dropped_ = 0;

  std::thread timer_;
};
