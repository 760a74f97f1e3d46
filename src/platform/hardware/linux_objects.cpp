#include "platform/hardware/linux_objects.h"

#include <unistd.h>

#include <string>

#include "platform/hardware/platform_string.h"

namespace linux_objects {

bool processExists(int32_t pid) {
  return pid > 0 && pid <= kMaxPid && ::access(("/proc/" + std::to_string(pid)).c_str(), F_OK) == 0;
}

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

}  // namespace linux_objects
