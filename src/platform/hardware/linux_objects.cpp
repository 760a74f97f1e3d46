/*
 * Answers what can be told from an object's number and kind alone: property sizes, the tap's
 * format, process objects and an aggregate's few values. A process id and a pid turn into each
 * other by adding or subtracting kFirstProcessID, so no table is kept and no state lasts between
 * calls. The two process functions return an empty optional for an address that is not theirs,
 * which lets a backend try them first and then go on to its own objects. Only the list of playing
 * processes has to come from the backend, through a callback.
 */
#include "platform/hardware/linux_objects.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/hardware/platform_string.h"
#include "platform/hardware/status_codes.h"
#include "platform/process/process_tree.h"

namespace linux_objects {

// The range is tested first, so a negative or oversized pid never becomes a path, and a pid
// accepted here gives an id that isProcessID accepts too. F_OK asks whether the entry exists, not
// whether we may read it.
bool processExists(int32_t pid) {
  return pid > 0 && pid <= kMaxPid && ::access(("/proc/" + std::to_string(pid)).c_str(), F_OK) == 0;
}

// With one channel of 4-byte samples, packet, frame and sample are the same thing: at 48000 Hz the
// stream is 192000 bytes a second.
AudioStreamBasicDescription tapFormat(uint32_t rate) {
  AudioStreamBasicDescription format{};
  format.mSampleRate = rate;
  format.mFormatID = kAudioFormatLinearPCM;
  format.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
  format.mBytesPerPacket = 4;
  format.mFramesPerPacket = 1;
  format.mBytesPerFrame = 4;
  format.mChannelsPerFrame = 1;
  format.mBitsPerChannel = 32;
  return format;
}

uint32_t propertySize(uint32_t selector, uint32_t scope, Kind kind) {
  switch (kind) {
    // The process list is absent here because its size changes with what plays;
    // processPropertySize works it out.
    case Kind::system:
      return selector == kAudioHardwarePropertyDefaultOutputDevice ||
                     selector == kAudioHardwarePropertyTranslatePIDToProcessObject
                 ? sizeof(AudioObjectID)
                 : 0;
    case Kind::device:
      if (selector == kAudioDevicePropertyDeviceUID) return sizeof(PlatformStringRef);
      if (selector == kAudioDevicePropertyNominalSampleRate) return sizeof(double);
      if (selector == kAudioDevicePropertyDeviceIsAlive) return sizeof(uint32_t);
      return 0;
    case Kind::tap:
      return selector == kAudioTapPropertyFormat ? sizeof(AudioStreamBasicDescription) : 0;
    case Kind::aggregate:
      if (selector == kAudioDevicePropertyNominalSampleRate) return sizeof(double);
      if (selector == kAudioDevicePropertyStreamConfiguration && scope == kAudioObjectPropertyScopeInput) {
        return uint32_t(audioBufferListSize(1));
      }
      return 0;
  }
  return 0;
}

// The pids are gathered in local lists and *processes is set only at the end, so a bad object
// leaves the caller's rules as they were.
OSStatus tapProcesses(const TapDescription& description, TapProcesses* processes) {
  std::vector<int32_t> included;
  std::vector<int32_t> excluded;
  for (auto [objects, pids] : {std::pair{&description.includedProcesses, &included},
                               std::pair{&description.excludedProcesses, &excluded}}) {
    // A global tap has no use for the included list, so its ids are not even checked; the excluded
    // ones are checked either way.
    if (objects == &description.includedProcesses && description.global) continue;
    for (AudioObjectID object : *objects) {
      if (!isProcessID(object)) return kAudioHardwareBadObjectError;
      // For example, 0x300004D2 gives pid 1234.
      pids->push_back(int32_t(object - kFirstProcessID));
    }
  }
  *processes = std::make_shared<const ProcessSelection>(description.global, included, excluded);
  return kAudioHardwareNoError;
}

std::optional<OSStatus> processPropertySize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                            const PlayingProcesses& playing, uint32_t* outDataSize) {
  if (object == kAudioObjectSystemObject && address.mSelector == kAudioHardwarePropertyProcessObjectList) {
    std::vector<int32_t> pids;
    // A failed callback is still an answer, so its status is returned, unlike the nullopt that
    // passes the address on.
    if (OSStatus status = playing(&pids); status != kAudioHardwareNoError) return status;
    *outDataSize = uint32_t(pids.size() * sizeof(AudioObjectID));
    return kAudioHardwareNoError;
  }
  if (!isProcessID(object)) return std::nullopt;
  // From here the object is known to be a process, so an unknown selector is an error and not a
  // case for the backend.
  if (address.mSelector != kAudioProcessPropertyPID) return kAudioHardwareUnknownPropertyError;
  *outDataSize = sizeof(int32_t);
  return kAudioHardwareNoError;
}

// Each branch that writes checks or fits the room in *ioDataSize first, then sets it to the bytes
// written. memcpy is used because the void pointers promise no alignment.
std::optional<OSStatus> readProcessProperty(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                            uint32_t qualifierSize, const void* qualifier, uint32_t* ioDataSize,
                                            void* outData, const PlayingProcesses& playing) {
  const uint32_t selector = address.mSelector;
  const bool system = object == kAudioObjectSystemObject;
  // A pid that exists stands for its process (and, to a tap, its descendants).
  if (system && selector == kAudioHardwarePropertyTranslatePIDToProcessObject) {
    if (qualifierSize != sizeof(int32_t) || qualifier == nullptr) return kAudioHardwareBadPropertySizeError;
    if (*ioDataSize < sizeof(AudioObjectID)) return kAudioHardwareBadPropertySizeError;
    int32_t pid = 0;
    std::memcpy(&pid, qualifier, sizeof pid);
    // A pid with no process is not a failure: the call succeeds and hands back
    // kAudioObjectUnknown.
    const AudioObjectID id = processExists(pid) ? kFirstProcessID + AudioObjectID(pid) : kAudioObjectUnknown;
    std::memcpy(outData, &id, sizeof id);
    *ioDataSize = sizeof id;
    return kAudioHardwareNoError;
  }
  if (system && selector == kAudioHardwarePropertyProcessObjectList) {
    std::vector<int32_t> pids;
    if (OSStatus status = playing(&pids); status != kAudioHardwareNoError) return status;
    // More processes may play now than when the size was asked. Only whole ids that fit are
    // written: room for 10 bytes takes 2, and the rest are left out without an error.
    const size_t count = std::min<size_t>(pids.size(), *ioDataSize / sizeof(AudioObjectID));
    for (size_t i = 0; i < count; ++i) {
      const AudioObjectID id = kFirstProcessID + AudioObjectID(pids[i]);
      std::memcpy(static_cast<char*>(outData) + i * sizeof id, &id, sizeof id);
    }
    *ioDataSize = uint32_t(count * sizeof(AudioObjectID));
    return kAudioHardwareNoError;
  }
  if (!isProcessID(object)) return std::nullopt;
  if (selector != kAudioProcessPropertyPID) return kAudioHardwareUnknownPropertyError;
  if (*ioDataSize < sizeof(int32_t)) return kAudioHardwareBadPropertySizeError;
  const int32_t pid = int32_t(object - kFirstProcessID);
  std::memcpy(outData, &pid, sizeof pid);
  *ioDataSize = sizeof pid;
  return kAudioHardwareNoError;
}

OSStatus watchable(AudioObjectID object, uint32_t selector, Kind kind) {
  bool served = false;
  switch (kind) {
    case Kind::system:
      served = selector == kAudioHardwarePropertyDefaultOutputDevice;
      break;
    case Kind::tap:
      served = selector == kAudioTapPropertyFormat;
      break;
    case Kind::aggregate:
      served = selector == kAudioDevicePropertyNominalSampleRate;
      break;
    case Kind::device:
      served = selector == kAudioDevicePropertyNominalSampleRate || selector == kAudioDevicePropertyDeviceIsAlive;
      // The id only picks the error: a number outside the device range is a bad object, a device
      // id with another selector an unknown property.
      if (!served && !isDeviceID(object)) return kAudioHardwareBadObjectError;
      break;
  }
  return served ? kAudioHardwareNoError : kAudioHardwareUnknownPropertyError;
}

// Any selector but the rate is taken for the stream configuration, so call this only where
// propertySize gave a size.
void writeAggregateProperty(uint32_t selector, uint32_t rate, void* outData) {
  if (selector == kAudioDevicePropertyNominalSampleRate) {
    const double nominal = rate;
    std::memcpy(outData, &nominal, sizeof nominal);
    return;
  }
  // One input buffer: the capture's. Only its count is meaningful.
  auto* list = static_cast<AudioBufferList*>(outData);
  list->mNumberBuffers = 1;
  audioBufferAt(*list, 0) = AudioBuffer{1, 0, nullptr};
}

}  // namespace linux_objects
