// The audio hardware layer: one method per platform call the system makes.
//
// Contract shared by every backend:
// - Every method returns a status, 0 for success or a code of platform/hardware/status_codes.h, and
//   writes its result through the out-parameter only on success.
// - Methods are called from the main thread during setup, and from any thread for the
//   teardown calls (deviceStop, destroyIOProcID, destroyAggregateDevice, destroyProcessTap):
//   a teardown call made from inside the IO block, on its own queue, must not wait for that
//   queue and must not free the block while it runs (a delivery keeps its own reference).
// - Listeners run on the queue passed to addPropertyListener, one async task per notification.
// - The IO block runs on the queue passed to createIOProcIDWithBlock, one call at a time,
//   from deviceStart until deviceStop; the last buffer of its input list holds the tap's
//   samples in the tap's format, and the memory is valid only during the call.
// - A failed creation leaves nothing behind; a failed teardown call changes nothing else.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/hardware/core_audio_types.h"
#include "platform/process/uuid.h"

class DispatchQueue;

// What a process tap captures, as a mono mix. The processes are process objects (the
// AudioObjectIDs that 'id2p' gives, see core_audio_types.h), in three shapes:
// - global, nothing excluded: every process (the default);
// - global, excludedProcesses: every process but these ("a global tap but exclude processes");
// - not global: only includedProcesses ("a mixdown of processes"); an empty list captures
//   nothing, never everything; and, as an extension of ours, excludedProcesses are then taken
//   out of that selection.
// A backend where a process object stands for one process only (macOS) passes the first two
// shapes through as they are; for the third it can tap the included objects that are not
// excluded. The Linux backend maps each process object back to its pid ('ppid') and treats it
// as that process and its descendants, decided from /proc when an audio stream appears
// (platform/process/process_selection.h, shared by the Linux backends), because an app's
// audio often plays from a helper process it starts later, and a sandboxed app reports a pid
// of its own sandbox. There an excluded child of an included process is left out.
struct TapDescription {
  std::vector<AudioObjectID> includedProcesses;  // read only when !global
  std::vector<AudioObjectID> excludedProcesses;  // empty: none left out
  bool mono = true;
  bool global = true;
  Uuid uuid;
  int32_t muteBehavior = 0;  // 0: unmuted, the tapped audio still plays
  bool isPrivate = true;
};

// The private aggregate device that carries the tap; one field per entry of its description.
struct AggregateDeviceDescription {
  struct SubDevice {
    std::string uid;
  };
  struct Tap {
    bool drift = true;
    std::string uid;
  };
  std::string name;
  std::string uid;
  std::string master;
  bool isPrivate = true;
  bool stacked = false;
  bool tapAutoStart = true;
  std::vector<SubDevice> subdevices;
  std::vector<Tap> taps;
};

using PropertyListenerBlock = std::function<void(uint32_t count, const AudioObjectPropertyAddress* addresses)>;
using IOBlock = std::function<void(const AudioTimeStamp* now, const AudioBufferList* inputData,
                                   const AudioTimeStamp* inputTime, AudioBufferList* outputData,
                                   const AudioTimeStamp* outputTime)>;

class AudioHardware {
 public:
  virtual ~AudioHardware() = default;

  // AudioObjectGetPropertyDataSize. Main thread.
  virtual OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                       uint32_t qualifierSize, const void* qualifier, uint32_t* outDataSize) = 0;
  // AudioObjectGetPropertyData: *ioDataSize in is the room at outData, out the bytes written.
  // 'uid ' writes one PlatformStringRef (platform/hardware/platform_string.h) that the caller releases.
  virtual OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                   uint32_t qualifierSize, const void* qualifier, uint32_t* ioDataSize,
                                   void* outData) = 0;
  // AudioObjectAddPropertyListenerBlock: listener runs on queue after each change.
  virtual OSStatus addPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                       DispatchQueue& queue, PropertyListenerBlock listener) = 0;

  // AudioHardwareCreateProcessTap / AudioHardwareDestroyProcessTap.
  virtual OSStatus createProcessTap(const TapDescription& description, AudioObjectID* outTapID) = 0;
  virtual OSStatus destroyProcessTap(AudioObjectID tapID) = 0;

  // AudioHardwareCreateAggregateDevice / AudioHardwareDestroyAggregateDevice.
  virtual OSStatus createAggregateDevice(const AggregateDeviceDescription& description,
                                         AudioObjectID* outDeviceID) = 0;
  virtual OSStatus destroyAggregateDevice(AudioObjectID deviceID) = 0;

  // AudioDeviceCreateIOProcIDWithBlock / AudioDeviceDestroyIOProcID. The hardware keeps its
  // own copy of the block until the IO proc is destroyed.
  virtual OSStatus createIOProcIDWithBlock(AudioDeviceIOProcID* outProcID, AudioObjectID device,
                                           DispatchQueue& queue, IOBlock block) = 0;
  virtual OSStatus destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID) = 0;

  // AudioDeviceStart / AudioDeviceStop.
  virtual OSStatus deviceStart(AudioObjectID device, AudioDeviceIOProcID procID) = 0;
  virtual OSStatus deviceStop(AudioObjectID device, AudioDeviceIOProcID procID) = 0;
};
