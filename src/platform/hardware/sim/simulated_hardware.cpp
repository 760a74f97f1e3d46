/*
 * Plays an audio system from a script: it answers property reads, hands out object ids, and posts
 * IO cycles and property changes to dispatch queues. The calls of the audio interface lock mutex_,
 * work out a status, act when it is success, and log one line before returning it. Time comes from
 * nowLocked(); postDue() turns it into postCycle() and postChange() tasks, driven by advance() on
 * the manual clock and by timerLoop() on the real one. A posted cycle owns its sample memory and
 * shares with its IO proc a block, a running flag and a pending count, so it can outlive the proc.
 * An IO proc needs an existing aggregate device, and neither cycles nor changes flow before the
 * first deviceStart().
 */
#include "platform/hardware/sim/simulated_hardware.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "platform/dispatch/dispatch_queue.h"
#include "platform/hardware/platform_string.h"
#include "platform/hardware/status_codes.h"
#include "platform/process/write_all.h"

namespace {

// Times that should coincide may differ by rounding after many small manual steps.
constexpr double kTimeSlack = 1e-9;
// How much IO may wait on a stalled queue before cycles are lost.
constexpr double kMaxPendingSeconds = 2.0;

// 'uid ' is written uid_; a code that is not four printable characters as its number.
std::string selectorText(uint32_t selector) {
  std::string s;
  // The highest byte comes first: 0x75696420 gives 'u', 'i', 'd' and a space, so the text is uid_.
  for (int shift = 24; shift >= 0; shift -= 8) {
    char c = char((selector >> shift) & 0xFF);
    // One unprintable byte discards the letters gathered so far and the whole code is written in
    // decimal. Bytes from 0x80 up fail this test whether char is signed or not.
    if (c < 0x20 || c > 0x7E) return std::to_string(selector);
    // A space inside the selector would split the log line, whose fields are separated by spaces.
    s.push_back(c == ' ' ? '_' : c);
  }
  return s;
}

// The field helpers put the space in front, so a log line is built by plain concatenation and an
// absent field leaves no gap.
std::string objectField(AudioObjectID object) { return " object=" + std::to_string(object); }
std::string selectorField(const AudioObjectPropertyAddress& address) {
  return " selector=" + selectorText(address.mSelector);
}
std::string statusField(OSStatus status) { return " status=" + std::to_string(status); }
// A qualifier of four bytes, as an int32_t; nothing for any other.
std::string qualifierField(uint32_t qualifierSize, const void* qualifier) {
  if (qualifierSize != sizeof(int32_t) || qualifier == nullptr) return "";
  int32_t value = 0;
  // The caller's pointer need not be aligned for an int32_t, so the bytes are copied rather than
  // read through a cast.
  std::memcpy(&value, qualifier, sizeof value);
  return " qualifier=" + std::to_string(value);
}

// One IO cycle's memory, owned by the task that delivers it.
struct Cycle {
  std::vector<uint64_t> listWords;  // the input AudioBufferList, 8-byte aligned
  // The list's data pointers lead into this vector, so it must not be resized once they are set.
  std::vector<uint8_t> samples;     // every buffer's bytes, one after the other
  AudioBufferList output{};         // an empty output list
  AudioTimeStamp time{};
  // The list lives in the vector's own storage, so the pointer holds until listWords is
  // reassigned.
  AudioBufferList* input() { return reinterpret_cast<AudioBufferList*>(listWords.data()); }
};

}  // namespace

// The members computed from the scenario read scenario_, which is declared before them and so is
// ready, and not the moved-from parameter. The cap on waiting cycles is rounded up and is at least
// 1: at 48000 frames per second in cycles of 480 it is 2 * 48000 / 480 = 200.
SimulatedHardware::SimulatedHardware(Scenario scenario, SimClock clock)
    : scenario_(std::move(scenario)),
      clock_(clock),
      generator_(scenario_.io.signal, scenario_.tapFormat, scenario_.io.cycleRate),
      maxPendingCycles_(uint32_t(std::max(
          1.0, std::ceil(kMaxPendingSeconds * scenario_.io.cycleRate / scenario_.io.framesPerCycle)))),
      origin_(std::chrono::steady_clock::now()) {
  AudioObjectID id = kFirstProcessID;
  for (size_t i = 0; i < scenario_.processes.size(); ++i, ++id) {
    // One step is enough, because a single id is reserved and ids rise. With output device 1001,
    // three processes get 1000, 1002 and 1003.
    if (id == scenario_.outputDevice.id) ++id;
    processObjects_.emplace(id, i);
  }
  // The thread starts last because it uses the other members at once.
  if (clock_ == SimClock::RealTime) timer_ = std::thread([this] { timerLoop(); });
}

SimulatedHardware::~SimulatedHardware() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the lock, so timerLoop() cannot test the flag, miss the change and then go to
    // sleep after the notification.
    closing_ = true;
    // Cycles still queued find the hardware gone and do not run their blocks.
    for (auto& [id, proc] : procs_) proc.shared->running = false;
  }
  wake_.notify_all();
  // The lock must be released by now: the timer thread needs it to leave its wait. With the manual
  // clock there is no thread to join.
  if (timer_.joinable()) timer_.join();
}

// ---- objects and properties ----

SimulatedHardware::Kind SimulatedHardware::kindOf(AudioObjectID object) const {
  if (object == kAudioObjectSystemObject) return Kind::System;
  // Without the first test, object 0 would pass for the output device in a scenario that has none.
  if (object != kAudioObjectUnknown && object == scenario_.outputDevice.id) return Kind::OutputDevice;
  if (processObjects_.count(object)) return Kind::Process;
  if (taps_.count(object)) return Kind::Tap;
  if (aggregates_.count(object)) return Kind::Aggregate;
  return Kind::None;
}

OSStatus SimulatedHardware::failure(SimCall call) const {
  // A call without an entry in the scenario's fail map succeeds as far as the script is concerned.
  auto it = scenario_.fail.find(call);
  return it == scenario_.fail.end() ? kAudioHardwareNoError : it->second;
}

// Both property readers start here, so a size query and a read of the same property agree on the
// size and on lookup and scripted failures.
OSStatus SimulatedHardware::propertySize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                         uint32_t* size) const {
  const uint32_t sel = address.mSelector;
  // Stays empty for properties that no fail entry can govern, such as the pid, the process list
  // and the alive flag.
  std::optional<SimCall> governedBy;
  switch (kindOf(object)) {
    case Kind::None:
      return kAudioHardwareBadObjectError;
    case Kind::System:
      if (sel == kAudioHardwarePropertyDefaultOutputDevice) {
        governedBy = SimCall::ReadDefaultOutput;
        *size = sizeof(AudioObjectID);
      } else if (sel == kAudioHardwarePropertyTranslatePIDToProcessObject) {
        governedBy = SimCall::TranslatePID;
        *size = sizeof(AudioObjectID);
      } else if (sel == kAudioHardwarePropertyProcessObjectList) {
        const auto playing = std::count_if(scenario_.processes.begin(), scenario_.processes.end(),
                                           [](const SimProcess& p) { return p.playing; });
        *size = uint32_t(playing) * uint32_t(sizeof(AudioObjectID));
      } else {
        return kAudioHardwareUnknownPropertyError;
      }
      break;
    case Kind::Process:
      if (sel != kAudioProcessPropertyPID) return kAudioHardwareUnknownPropertyError;
      *size = sizeof(int32_t);
      break;
    case Kind::OutputDevice:
      if (sel == kAudioDevicePropertyDeviceUID) {
        governedBy = SimCall::ReadUID;
        *size = sizeof(PlatformStringRef);
      } else if (sel == kAudioDevicePropertyNominalSampleRate) {
        governedBy = SimCall::ReadNominalRate;
        *size = sizeof(double);
      } else if (sel == kAudioDevicePropertyDeviceIsAlive) {
        *size = sizeof(uint32_t);
      } else {
        return kAudioHardwareUnknownPropertyError;
      }
      break;
    case Kind::Tap:
      if (sel != kAudioTapPropertyFormat) return kAudioHardwareUnknownPropertyError;
      governedBy = SimCall::ReadTapFormat;
      *size = sizeof(AudioStreamBasicDescription);
      break;
    case Kind::Aggregate:
      if (sel == kAudioDevicePropertyNominalSampleRate) {
        governedBy = SimCall::ReadNominalRate;
        *size = sizeof(double);
      } else if (sel == kAudioDevicePropertyDeviceIsAlive) {
        *size = sizeof(uint32_t);
      } else if (sel == kAudioDevicePropertyStreamConfiguration && address.mScope == kAudioObjectPropertyScopeInput) {
        governedBy = SimCall::ReadStreamConfiguration;
        // No buffers means 0 bytes, not the size of an empty list; getPropertyData() then copies
        // nothing.
        uint32_t n = scenario_.aggregate.inputBuffers;
        *size = n == 0 ? 0 : uint32_t(audioBufferListSize(n));
      } else {
        return kAudioHardwareUnknownPropertyError;
      }
      break;
  }
  // Reached just for a known property of a known object, so those two errors win over a scripted
  // failure. The size is already written even if the scripted status is a failure.
  return governedBy ? failure(*governedBy) : kAudioHardwareNoError;
}

OSStatus SimulatedHardware::getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                uint32_t qualifierSize, const void* qualifier, uint32_t* outDataSize) {
  std::lock_guard<std::mutex> lock(mutex_);
  uint32_t size = 0;
  OSStatus status = propertySize(object, address, &size);
  if (status == kAudioHardwareNoError) {
    // A null result pointer is reported after the lookup, so an unknown object or property keeps
    // its own status.
    if (outDataSize) {
      *outDataSize = size;
    } else {
      status = kAudioHardwareIllegalOperationError;
    }
  }
  logCall("getPropertyDataSize" + objectField(object) + selectorField(address) +
          qualifierField(qualifierSize, qualifier) + statusField(status));
  return status;
}

// The checks run in a fixed order: lookup and scripted failure, null pointers, data size,
// qualifier size. The first that fails sets the status, and outData and *ioDataSize are written on
// success alone.
OSStatus SimulatedHardware::getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                            uint32_t qualifierSize, const void* qualifier, uint32_t* ioDataSize,
                                            void* outData) {
  std::lock_guard<std::mutex> lock(mutex_);
  uint32_t size = 0;
  OSStatus status = propertySize(object, address, &size);
  const uint32_t sel = address.mSelector;
  const bool variable = sel == kAudioDevicePropertyStreamConfiguration || sel == kAudioHardwarePropertyProcessObjectList;
  const bool byPID = sel == kAudioHardwarePropertyTranslatePIDToProcessObject;
  // Null pointers come first because the next test reads *ioDataSize. A null outData is accepted
  // when the property has no bytes to copy.
  if (status == kAudioHardwareNoError && (!ioDataSize || (!outData && size > 0) || (byPID && !qualifier))) {
    status = kAudioHardwareIllegalOperationError;
  } else if (status == kAudioHardwareNoError && (variable ? *ioDataSize < size : *ioDataSize != size)) {
    // A process list of 8 bytes read into a 16-byte buffer passes, and *ioDataSize comes back as
    // 8. A fixed-size property offered 16 bytes instead of its 8 is refused.
    status = kAudioHardwareBadPropertySizeError;
  } else if (status == kAudioHardwareNoError && byPID && qualifierSize != sizeof(int32_t)) {
    status = kAudioHardwareBadPropertySizeError;
  }
  if (status == kAudioHardwareNoError) {
    const Kind kind = kindOf(object);
    // Copies as many bytes as the argument's type has, so that type must match the size
    // propertySize() gave; the casts at the call sites see to this.
    auto put = [&](const auto& value) { std::memcpy(outData, &value, sizeof value); };
    if (sel == kAudioHardwarePropertyDefaultOutputDevice) {
      put(AudioObjectID(scenario_.outputDevice.id));
    } else if (byPID) {
      int32_t pid = 0;
      std::memcpy(&pid, qualifier, sizeof pid);
      AudioObjectID found = kAudioObjectUnknown;
      // A pid that no process has leaves the unknown object, and the read still succeeds. If two
      // processes share a pid, the higher id is returned, because the walk goes on to the end.
      for (const auto& [id, index] : processObjects_) {
        if (scenario_.processes[index].pid == pid) found = id;
      }
      put(found);
    } else if (sel == kAudioHardwarePropertyProcessObjectList) {
      // Ids rise with the scenario order, so the map's order is the scenario's.
      std::vector<AudioObjectID> playing;
      for (const auto& [id, index] : processObjects_) {
        if (scenario_.processes[index].playing) playing.push_back(id);
      }
      if (!playing.empty()) std::memcpy(outData, playing.data(), playing.size() * sizeof(AudioObjectID));
    } else if (sel == kAudioProcessPropertyPID) {
      put(int32_t(scenario_.processes[processObjects_.at(object)].pid));
    } else if (sel == kAudioDevicePropertyDeviceUID) {
      // With emptyUID the read succeeds but yields a null string reference, which callers must be
      // ready for.
      put(scenario_.emptyUID ? PlatformStringRef(nullptr) : platformStringCreate(scenario_.outputDevice.uid));
    } else if (sel == kAudioDevicePropertyNominalSampleRate) {
      put(kind == Kind::Aggregate ? scenario_.aggregate.nominalSampleRate : scenario_.outputDevice.nominalSampleRate);
    } else if (sel == kAudioDevicePropertyDeviceIsAlive) {
      put(uint32_t(1));
    } else if (sel == kAudioTapPropertyFormat) {
      put(scenario_.tapFormat);
    } else if (variable && size > 0) {
      // The input stream configuration: its buffers as the IO delivers the tap's.
      std::vector<uint64_t> words((size + 7) / 8);
      // The list is built in 8-byte words for alignment and then copied, as outData may be
      // unaligned. The word count rounds up: 20 bytes take (20 + 7) / 8 = 3 words.
      auto* list = reinterpret_cast<AudioBufferList*>(words.data());
      // This count is the scenario's own figure; postCycle() derives its count from leadingBuffers
      // and the generator instead.
      list->mNumberBuffers = scenario_.aggregate.inputBuffers;
      for (uint32_t i = 0; i < list->mNumberBuffers; ++i) {
        audioBufferAt(*list, i) = AudioBuffer{generator_.channelsPerBuffer(), 0, nullptr};
      }
      std::memcpy(outData, words.data(), size);
    }
    *ioDataSize = size;
  }
  logCall("getPropertyData" + objectField(object) + selectorField(address) + qualifierField(qualifierSize, qualifier) +
          statusField(status));
  return status;
}

OSStatus SimulatedHardware::addPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                DispatchQueue& queue, PropertyListenerBlock listener) {
  std::lock_guard<std::mutex> lock(mutex_);
  OSStatus status = kAudioHardwareNoError;
  if (kindOf(object) == Kind::None) {
    status = kAudioHardwareBadObjectError;
  } else if (!listener) {
    status = kAudioHardwareIllegalOperationError;
  } else {
    // The block sits behind a shared pointer so that posted changes can keep it alive. Scope and
    // element are not stored, so a listener is matched by object and selector.
    listeners_.push_back(
        Listener{object, address.mSelector, &queue, std::make_shared<PropertyListenerBlock>(std::move(listener))});
  }
  logCall("addPropertyListener" + objectField(object) + selectorField(address) + statusField(status));
  return status;
}

// ---- creation and teardown ----

AudioObjectID SimulatedHardware::allocateID() {
  // The counter just moves up, so the id of a destroyed object is not handed out again. With
  // output device 100, the first tap becomes 101.
  while (nextID_ == kAudioObjectUnknown || nextID_ == kAudioObjectSystemObject || nextID_ == scenario_.outputDevice.id ||
         processObjects_.count(nextID_)) {
    ++nextID_;
  }
  return nextID_++;
}

OSStatus SimulatedHardware::createProcessTap(const TapDescription& description, AudioObjectID* outTapID) {
  std::lock_guard<std::mutex> lock(mutex_);
  lastTapDescription_ = description;
  // Starts true because processLists() can clear the flag but does not set it.
  bool allProcesses = true;
  // Must come before createObject(), which needs both the text for the log and the flag for the
  // refusal.
  const std::string lists = processLists(description, &allProcesses);
  return createObject("createProcessTap" + lists, SimCall::CreateProcessTap, taps_, lastTap_, outTapID,
                      allProcesses ? kAudioHardwareNoError : kAudioHardwareBadObjectError);
}

std::string SimulatedHardware::processLists(const TapDescription& description, bool* allProcesses) const {
  auto list = [&](const std::vector<AudioObjectID>& ids) {
    std::string text = "[";
    for (size_t i = 0; i < ids.size(); ++i) {
      if (i > 0) text += ",";
      auto it = processObjects_.find(ids[i]);
      if (it == processObjects_.end()) {
        *allProcesses = false;
        // The walk goes on after an unknown id, so the log shows the full list: process object
        // 1000 with pid 4242 and a stray id 7 give [4242,#7].
        text += "#" + std::to_string(ids[i]);
      } else {
        text += std::to_string(scenario_.processes[it->second].pid);
      }
    }
    return text + "]";
  };
  std::string text;
  // A tap that is not global writes its list even when it is empty, as include=[].
  if (!description.global) text += " include=" + list(description.includedProcesses);
  if (!description.excludedProcesses.empty()) text += " exclude=" + list(description.excludedProcesses);
  return text;
}

OSStatus SimulatedHardware::createObject(const std::string& call, SimCall which, std::set<AudioObjectID>& objects,
                                         AudioObjectID& last, AudioObjectID* outID, OSStatus refusal) {
  // A scripted failure wins over the refusal, and the refusal over a null outID. On failure no id
  // is used up, and last and *outID stay as they were.
  OSStatus status = failure(which);
  if (status == kAudioHardwareNoError) status = refusal;
  if (status == kAudioHardwareNoError && !outID) status = kAudioHardwareIllegalOperationError;
  std::string out;
  if (status == kAudioHardwareNoError) {
    AudioObjectID id = allocateID();
    objects.insert(id);
    // postChange() finds the tap or aggregate device of a change through this value. Destroying
    // the object does not reset it.
    last = id;
    *outID = id;
    out = " out=" + std::to_string(id);
  }
  logCall(call + out + statusField(status));
  return status;
}

OSStatus SimulatedHardware::destroyProcessTap(AudioObjectID tapID) {
  std::lock_guard<std::mutex> lock(mutex_);
  // erase() returns 0 for an id that is not a live tap, so destroying twice gives the bad object
  // status. IO procs belong to devices, so they keep running without the tap.
  OSStatus status = taps_.erase(tapID) ? kAudioHardwareNoError : kAudioHardwareBadObjectError;
  logCall("destroyProcessTap" + objectField(tapID) + statusField(status));
  return status;
}

OSStatus SimulatedHardware::createAggregateDevice(const AggregateDeviceDescription& description,
                                                  AudioObjectID* outDeviceID) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The description is kept for inspection; its contents have no effect on the status.
  lastAggregateDescription_ = description;
  return createObject("createAggregateDevice", SimCall::CreateAggregateDevice, aggregates_, lastAggregate_,
                      outDeviceID);
}

OSStatus SimulatedHardware::destroyAggregateDevice(AudioObjectID deviceID) {
  std::lock_guard<std::mutex> lock(mutex_);
  OSStatus status = kAudioHardwareBadObjectError;
  if (aggregates_.erase(deviceID)) {
    status = kAudioHardwareNoError;
    // Its IO procs go with it.
    for (auto it = procs_.begin(); it != procs_.end();) {
      if (it->second.device == deviceID) {
        // Cycles already posted hold the shared state and read this flag, so it must be cleared
        // before the proc is erased.
        it->second.shared->running = false;
        it = procs_.erase(it);
      } else {
        ++it;
      }
    }
    // The timer may be sleeping until a cycle of an erased proc; waking it makes it work out its
    // next deadline again.
    wake_.notify_all();
  }
  logCall("destroyAggregateDevice" + objectField(deviceID) + statusField(status));
  return status;
}

OSStatus SimulatedHardware::createIOProcIDWithBlock(AudioDeviceIOProcID* outProcID, AudioObjectID device,
                                                    DispatchQueue& queue, IOBlock block) {
  std::lock_guard<std::mutex> lock(mutex_);
  OSStatus status = failure(SimCall::CreateIOProc);
  const Kind kind = kindOf(device);
  // The empty branch keeps a scripted failure from being replaced by one of the checks below.
  if (status != kAudioHardwareNoError) {
  } else if (kind == Kind::None) {
    status = kAudioHardwareBadObjectError;
  } else if (kind != Kind::Aggregate) {
    status = kAudioHardwareBadDeviceError;  // only an aggregate device carries the tap
  } else if (!outProcID || !block) {
    status = kAudioHardwareIllegalOperationError;
  }
  std::string out;
  if (status == kAudioHardwareNoError) {
    // Proc ids are not reused, so an id kept after destruction cannot reach a newer proc.
    AudioDeviceIOProcID id = nextProc_++;
    Proc proc;
    proc.device = device;
    proc.queue = &queue;
    proc.shared = std::make_shared<ProcShared>();
    // The block moves into the shared state, where posted cycles can still hold it after the proc
    // is erased.
    proc.shared->block = std::move(block);
    procs_.emplace(id, std::move(proc));
    *outProcID = id;
    out = " out=" + std::to_string(id);
  }
  logCall("createIOProcIDWithBlock" + objectField(device) + out + statusField(status));
  return status;
}

namespace {
// The status for an IO proc call on device and procID: '!obj' for a device that does not
// exist, 'nope' for a proc that is not installed on it.
template <typename Procs>
OSStatus procStatus(const Procs& procs, bool deviceExists, AudioObjectID device, AudioDeviceIOProcID procID) {
  // A template, because Proc is private to the class and cannot be named here. The output device
  // exists but can carry no procs, so calls on it end in the illegal operation status.
  if (!deviceExists) return kAudioHardwareBadObjectError;
  auto it = procs.find(procID);
  if (it == procs.end() || it->second.device != device) return kAudioHardwareIllegalOperationError;
  return kAudioHardwareNoError;
}
}  // namespace

OSStatus SimulatedHardware::destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID) {
  std::lock_guard<std::mutex> lock(mutex_);
  OSStatus status = procStatus(procs_, kindOf(device) != Kind::None, device, procID);
  if (status == kAudioHardwareNoError) {
    // Cycles already posted keep the block alive until they are done; they no longer call it.
    procs_.at(procID).shared->running = false;
    procs_.erase(procID);
    wake_.notify_all();
  }
  logCall("destroyIOProcID" + objectField(device) + " proc=" + std::to_string(procID) + statusField(status));
  return status;
}

OSStatus SimulatedHardware::deviceStart(AudioObjectID device, AudioDeviceIOProcID procID) {
  std::lock_guard<std::mutex> lock(mutex_);
  OSStatus status = failure(SimCall::StartDevice);
  if (status == kAudioHardwareNoError) status = procStatus(procs_, kindOf(device) != Kind::None, device, procID);
  if (status == kAudioHardwareNoError) {
    Proc& proc = procs_.at(procID);
    // Starting a proc that is already running succeeds and leaves its timing alone.
    if (!proc.shared->running) {
      double t = nowLocked();
      // A start after a stop begins a new timeline: cycle numbers, sample times and the signal go
      // back to 0.
      proc.startTime = t;
      proc.nextCycle = 0;
      proc.shared->running = true;
      // The first successful start fixes the zero point of the scenario's changes; later starts,
      // of this proc or another, do not move it.
      if (!changesOrigin_) changesOrigin_ = t;
      postDue(t);  // changes at 0 s go out at once
      wake_.notify_all();
    }
  }
  logCall("deviceStart" + objectField(device) + " proc=" + std::to_string(procID) + statusField(status));
  return status;
}

OSStatus SimulatedHardware::deviceStop(AudioObjectID device, AudioDeviceIOProcID procID) {
  std::lock_guard<std::mutex> lock(mutex_);
  OSStatus status = procStatus(procs_, kindOf(device) != Kind::None, device, procID);
  if (status == kAudioHardwareNoError) {
    // The proc stays installed and can be started again. Scenario changes do not depend on running
    // procs and keep coming.
    procs_.at(procID).shared->running = false;
    wake_.notify_all();
  }
  logCall("deviceStop" + objectField(device) + " proc=" + std::to_string(procID) + statusField(status));
  return status;
}

// ---- time and delivery ----

double SimulatedHardware::nowLocked() const {
  // Needs mutex_ held, since advance() changes manualNow_. Code that holds the lock must call this
  // and not now(), which would lock it a second time.
  if (clock_ == SimClock::Manual) return manualNow_;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - origin_).count();
}

double SimulatedHardware::now() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return nowLocked();
}

void SimulatedHardware::advance(double seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Written as a negated comparison so that NaN is turned away along with negative steps. A step
  // of 0 is allowed and posts whatever is due.
  if (clock_ != SimClock::Manual || !(seconds >= 0)) return;
  manualNow_ += seconds;
  postDue(manualNow_);
}

double SimulatedHardware::cycleDue(const Proc& proc, uint64_t cycle) const {
  // A cycle is due when its last frame has arrived: with 480 frames at 48000 per second, cycle 0
  // falls 0.01 s after the start and cycle 9 at 0.1 s. Working from the index keeps rounding
  // errors from adding up.
  return proc.startTime + double((cycle + 1) * scenario_.io.framesPerCycle) / scenario_.io.cycleRate;
}

bool SimulatedHardware::paused(double sinceStart) const {
  return std::any_of(scenario_.io.pauses.begin(), scenario_.io.pauses.end(), [&](const SimPause& p) {
    // A pause includes its start and excludes its end: one at 1 s lasting 0.5 s swallows a cycle
    // due at 1.0 but not one due at 1.5. The slack shifts both edges alike, so a time rounded just
    // below an edge counts as on it.
    return sinceStart >= p.at - kTimeSlack && sinceStart < p.at + p.seconds - kTimeSlack;
  });
}

double SimulatedHardware::nextDue() const {
  // Must look at the same sources as postDue(), or the timer would sleep past something due.
  // Infinity means that no proc is running and no change is waiting on a set origin.
  double next = std::numeric_limits<double>::infinity();
  for (const auto& [id, proc] : procs_) {
    if (proc.shared->running) next = std::min(next, cycleDue(proc, proc.nextCycle));
  }
  if (changesOrigin_ && nextChange_ < scenario_.changes.size()) {
    next = std::min(next, *changesOrigin_ + scenario_.changes[nextChange_].at);
  }
  return next;
}

void SimulatedHardware::postDue(double t) {
  // Each pass posts the single earliest item and moves its counter on, so procs and changes
  // interleave in time order and the loop ends once nothing more is due.
  for (;;) {
    double best = std::numeric_limits<double>::infinity();
    Proc* due = nullptr;
    for (auto& [id, proc] : procs_) {
      if (!proc.shared->running) continue;
      double d = cycleDue(proc, proc.nextCycle);
      // The strict comparison gives a tie to the proc with the lower id.
      if (d < best) {
        best = d;
        due = &proc;
      }
    }
    bool change = false;
    // Changes are taken in scenario order, so one listed behind a later change waits for it.
    if (changesOrigin_ && nextChange_ < scenario_.changes.size()) {
      double d = *changesOrigin_ + scenario_.changes[nextChange_].at;
      // At exactly equal times the cycle goes out before the change.
      if (d < best) {
        best = d;
        change = true;
      }
    }
    // The slack matters for small steps: 100 advances of 0.001 may add up to just under 0.1 and
    // must still release the cycle due at 0.1. With nothing to do, best is infinity and the loop
    // ends here.
    if (!(best <= t + kTimeSlack)) return;
    if (change) {
      postChange(scenario_.changes[nextChange_++]);
    } else {
      postCycle(*due);
    }
  }
}

void SimulatedHardware::postCycle(Proc& proc) {
  const uint32_t frames = scenario_.io.framesPerCycle;
  // The number is used up before the pause and overflow tests, so a lost cycle leaves a gap in the
  // sample times. If cycle 3 of 480 frames is lost, cycle 4 still starts at frame 1920.
  const uint64_t k = proc.nextCycle++;
  if (paused(cycleDue(proc, k) - proc.startTime)) return;
  // pending counts cycles posted but not finished, including one whose block is running. Cycles
  // skipped by a pause return earlier and do not count as dropped.
  if (proc.shared->pending.load() >= maxPendingCycles_) {
    ++dropped_;
    return;
  }

  auto cycle = std::make_shared<Cycle>();
  const uint32_t leading = scenario_.io.leadingBuffers;
  const uint32_t count = leading + generator_.buffers();
  const size_t bufferBytes = size_t(frames) * generator_.bytesPerFrame();
  cycle->listWords.assign((audioBufferListSize(count) + 7) / 8, 0);
  cycle->samples.assign(bufferBytes * count, 0);  // leading buffers stay zeros
  // Both vectors have their final size by now; resizing either later would invalidate the list or
  // its data pointers.
  AudioBufferList& list = *cycle->input();
  list.mNumberBuffers = count;
  for (uint32_t i = 0; i < count; ++i) {
    audioBufferAt(list, i) = AudioBuffer{generator_.channelsPerBuffer(), uint32_t(bufferBytes),
                                         cycle->samples.data() + bufferBytes * i};
  }
  uint8_t* tap = cycle->samples.data() + bufferBytes * leading;
  // Only the first tap buffer is generated; the loop below copies it to the rest. With one leading
  // buffer and two tap buffers, index 1 is filled and index 2 copied from it.
  generator_.fill(k * frames, frames, tap);
  for (uint32_t i = leading + 1; i < count; ++i) std::memcpy(cycle->samples.data() + bufferBytes * i, tap, bufferBytes);
  cycle->time.mSampleTime = double(k * frames);
  // The due time in nanoseconds on the hardware's clock, not the moment of posting: a cycle due at
  // 0.01 s gets 10000000.
  cycle->time.mHostTime = uint64_t(std::llround(cycleDue(proc, k) * 1e9));

  // Counted before posting, since the task may run at once on another thread and its subtraction
  // would take the unsigned count below zero.
  proc.shared->pending.fetch_add(1);
  // Captures the shared state and the cycle but not this, so the task can run after the hardware
  // is destroyed.
  proc.queue->async([shared = proc.shared, cycle] {
    // Read when the task runs, not when it is posted, so a stop in between drops the cycle.
    if (shared->running.load()) {
      shared->block(&cycle->time, cycle->input(), &cycle->time, &cycle->output, &cycle->time);
    }
    // Done for skipped blocks too; otherwise they would use up the cap for good.
    shared->pending.fetch_sub(1);
  });
}

void SimulatedHardware::postChange(const SimChange& change) {
  AudioObjectID object = kAudioObjectUnknown;
  switch (change.object) {
    case SimObject::System:
      object = kAudioObjectSystemObject;
      break;
    case SimObject::OutputDevice:
      object = scenario_.outputDevice.id;
      break;
    case SimObject::Tap:
      object = lastTap_;
      break;
    case SimObject::Aggregate:
      object = lastAggregate_;
      break;
  }
  // A change for a tap or aggregate device not yet created, or for an absent output device, is
  // lost: postDue() has already moved past it.
  if (object == kAudioObjectUnknown) return;
  const AudioObjectPropertyAddress address{change.selector, kAudioObjectPropertyScopeGlobal,
                                           kAudioObjectPropertyElementMain};
  for (const Listener& listener : listeners_) {
    if (listener.object != object || listener.selector != change.selector) continue;
    // The task carries its own copy of the address, so the pointer given to the listener is valid
    // during the call.
    listener.queue->async([block = listener.block, address] { (*block)(1, &address); });
  }
}

void SimulatedHardware::timerLoop() {
  // The lock is held except during the waits, which is what postDue() and nextDue() rely on. A
  // wakeup without cause does no harm, as the loop recomputes everything.
  std::unique_lock<std::mutex> lock(mutex_);
  while (!closing_) {
    postDue(nowLocked());
    double next = nextDue();
    if (std::isinf(next)) {
      // Infinity cannot be turned into a time point, so the thread sleeps until it is notified,
      // for instance by deviceStart() or the destructor.
      wake_.wait(lock);
    } else {
      // The cast cuts to whole clock ticks, so the wait may end a fraction early. With nanosecond
      // ticks kTimeSlack covers that; otherwise the loop waits again.
      auto at = origin_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(next));
      wake_.wait_until(lock, at);
    }
  }
}

// ---- records ----

void SimulatedHardware::logCall(const std::string& line) {
  // Called with mutex_ held, which keeps the lines in memory and on the descriptor in the same
  // order.
  log_.push_back(line);
  if (logFd_ >= 0) {
    std::string withEnd = line + "\n";
    writeAll(logFd_, withEnd.data(), withEnd.size());
  }
}

std::vector<std::string> SimulatedHardware::callLog() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returns a copy made under the lock, so the caller can read it while other threads go on
  // logging.
  return log_;
}

void SimulatedHardware::appendCallLogTo(int fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Lines logged earlier are not sent to fd. A negative value turns the copying off again.
  logFd_ = fd;
}

std::optional<TapDescription> SimulatedHardware::lastTapDescription() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastTapDescription_;
}

std::optional<AggregateDeviceDescription> SimulatedHardware::lastAggregateDescription() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastAggregateDescription_;
}

uint64_t SimulatedHardware::droppedCycles() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dropped_;
}
