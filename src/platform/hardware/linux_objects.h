// The objects both Linux backends (pulse/, pipewire/) hand out, numbered alike: the system
// object 1, output devices from kFirstDeviceID, taps from kFirstTapID, aggregate devices from
// kFirstAggregateID, and a process as kFirstProcessID + its pid; with the properties each kind
// serves and their sizes.
#pragma once

#include <cstdint>

#include "platform/hardware/core_audio_types.h"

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

}  // namespace linux_objects
