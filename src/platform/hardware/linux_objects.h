// The objects both Linux backends (pulse/, pipewire/) hand out, numbered alike: the system
// object 1, output devices from kFirstDeviceID, taps from kFirstTapID, aggregate devices from
// kFirstAggregateID, and a process as kFirstProcessID + its pid; with the properties each kind
// serves and their sizes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/hardware/audio_hardware.h"
#include "platform/process/process_selection.h"

namespace linux_objects {

constexpr AudioObjectID kFirstDeviceID = 1000;  // + the server's index of the output
constexpr AudioObjectID kFirstTapID = 0x10000000;
constexpr AudioObjectID kFirstAggregateID = 0x20000000;
constexpr AudioObjectID kFirstProcessID = 0x30000000;  // + pid
// The largest pid Linux hands out (PID_MAX_LIMIT).
constexpr int32_t kMaxPid = 4194304;

inline bool isDeviceID(AudioObjectID id) { return id >= kFirstDeviceID && id < kFirstTapID; }
inline bool isProcessID(AudioObjectID id) {
  return id > kFirstProcessID && id <= kFirstProcessID + AudioObjectID(kMaxPid);
}
// The process exists now (/proc).
bool processExists(int32_t pid);

// The tap's stream: one channel of packed float32 at rate.
AudioStreamBasicDescription tapFormat(uint32_t rate);

// The size of the data of a property served on an object of the kind given; 0 for none.
enum class Kind { system, device, tap, aggregate };
uint32_t propertySize(uint32_t selector, uint32_t scope, Kind kind);

// The process rules of a tap: every process, or only the included; never the excluded; each
// with its descendants, sandboxes told apart, the listed processes held as they were when the
// tap was made (see platform/process/process_selection.h).
using TapProcesses = std::shared_ptr<const ProcessSelection>;
// The rules of a description; '!obj' when it names something that is not a process object.
OSStatus tapProcesses(const TapDescription& description, TapProcesses* processes);

// The process properties, the same on both backends: the system object's 'id2p' and 'prs#'
// and a process object's 'ppid'. playing gives the pids of the processes that play now
// (ascending, each once), or a status. Nothing when the address is none of these: the
// backend serves it.
using PlayingProcesses = std::function<OSStatus(std::vector<int32_t>* pids)>;
std::optional<OSStatus> processPropertySize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                            const PlayingProcesses& playing, uint32_t* outDataSize);
std::optional<OSStatus> readProcessProperty(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                            uint32_t qualifierSize, const void* qualifier, uint32_t* ioDataSize,
                                            void* outData, const PlayingProcesses& playing);

// Whether a watch (addPropertyListener) of selector on an object of the kind given is served:
// the system object's 'dOut', a tap's 'tfmt' and an aggregate device's 'nsrt' (fixed for their
// lives: those watches never fire), an output device's 'nsrt' and 'livn'. 0, or 'who?'; for an
// object that is none of ours ('!obj' when object is not even a device id).
OSStatus watchable(AudioObjectID object, uint32_t selector, Kind kind);

// An aggregate device's 'nsrt' (its rate) or input 'slay' (one buffer), written to outData,
// which has room for propertySize(..., Kind::aggregate).
void writeAggregateProperty(uint32_t selector, uint32_t rate, void* outData);

}  // namespace linux_objects
