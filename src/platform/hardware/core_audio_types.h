// Records and codes of the audio hardware layer, in the platform's own field layout and names.
#pragma once

#include <cstddef>
#include <cstdint>

using AudioObjectID = uint32_t;
using OSStatus = int32_t;
// Identifies one installed IO block on a device; 0 is never handed out.
using AudioDeviceIOProcID = uint64_t;

// Four ASCII characters read as a big-endian 32-bit number: fourCC("dOut") == 0x644F7574.
constexpr uint32_t fourCC(const char (&code)[5]) {
  return (uint32_t(uint8_t(code[0])) << 24) | (uint32_t(uint8_t(code[1])) << 16) |
         (uint32_t(uint8_t(code[2])) << 8) | uint32_t(uint8_t(code[3]));
}

constexpr AudioObjectID kAudioObjectSystemObject = 1;
constexpr AudioObjectID kAudioObjectUnknown = 0;

// Property selectors and scopes the system uses.
constexpr uint32_t kAudioHardwarePropertyDefaultOutputDevice = fourCC("dOut");
constexpr uint32_t kAudioDevicePropertyDeviceUID = fourCC("uid ");
constexpr uint32_t kAudioDevicePropertyNominalSampleRate = fourCC("nsrt");
constexpr uint32_t kAudioDevicePropertyStreamConfiguration = fourCC("slay");
constexpr uint32_t kAudioDevicePropertyDeviceIsAlive = fourCC("livn");
constexpr uint32_t kAudioTapPropertyFormat = fourCC("tfmt");
// Processes are audio objects too. The system object's 'id2p' translates a process id: its
// qualifier is the pid (an int32_t, pid_t), its data the process object's AudioObjectID, or
// kAudioObjectUnknown (0) when no such process is known. Its 'prs#' is an array of the
// AudioObjectIDs of the processes that play audio (variable size: ask its size first). A
// process object's 'ppid' is its process id (int32_t, pid_t).
constexpr uint32_t kAudioHardwarePropertyTranslatePIDToProcessObject = fourCC("id2p");
constexpr uint32_t kAudioHardwarePropertyProcessObjectList = fourCC("prs#");
constexpr uint32_t kAudioProcessPropertyPID = fourCC("ppid");
constexpr uint32_t kAudioObjectPropertyScopeGlobal = fourCC("glob");
constexpr uint32_t kAudioObjectPropertyScopeInput = fourCC("inpt");
constexpr uint32_t kAudioObjectPropertyElementMain = 0;

struct AudioObjectPropertyAddress {
  uint32_t mSelector;
  uint32_t mScope;
  uint32_t mElement;
};

// Linear PCM stream description.
constexpr uint32_t kAudioFormatLinearPCM = fourCC("lpcm");
constexpr uint32_t kAudioFormatFlagIsFloat = 0x1;
constexpr uint32_t kAudioFormatFlagIsBigEndian = 0x2;
constexpr uint32_t kAudioFormatFlagIsSignedInteger = 0x4;
constexpr uint32_t kAudioFormatFlagIsPacked = 0x8;
constexpr uint32_t kAudioFormatFlagIsNonInterleaved = 0x20;

struct AudioStreamBasicDescription {
  double mSampleRate;
  uint32_t mFormatID;
  uint32_t mFormatFlags;
  uint32_t mBytesPerPacket;
  uint32_t mFramesPerPacket;
  uint32_t mBytesPerFrame;
  uint32_t mChannelsPerFrame;
  uint32_t mBitsPerChannel;
  uint32_t mReserved;
};
static_assert(sizeof(AudioStreamBasicDescription) == 40);

struct AudioBuffer {
  uint32_t mNumberChannels;
  uint32_t mDataByteSize;
  void* mData;
};

// Variable length: mNumberBuffers records follow. Allocate with audioBufferListSize(n) bytes.
struct AudioBufferList {
  uint32_t mNumberBuffers;
  AudioBuffer mBuffers[1];
};

constexpr size_t audioBufferListSize(uint32_t buffers) {
  return offsetof(AudioBufferList, mBuffers) + sizeof(AudioBuffer) * (buffers == 0 ? 1 : buffers);
}

// Record i of a list, for any i below mNumberBuffers.
inline AudioBuffer& audioBufferAt(AudioBufferList& list, uint32_t i) {
  return reinterpret_cast<AudioBuffer*>(reinterpret_cast<char*>(&list) + offsetof(AudioBufferList, mBuffers))[i];
}
inline const AudioBuffer& audioBufferAt(const AudioBufferList& list, uint32_t i) {
  return reinterpret_cast<const AudioBuffer*>(reinterpret_cast<const char*>(&list) + offsetof(AudioBufferList, mBuffers))[i];
}

// Which fields of an AudioTimeStamp hold a value. A stamp with no flags at all comes from a
// caller that fills in none of them.
constexpr uint32_t kAudioTimeStampSampleTimeValid = 1u << 0;
constexpr uint32_t kAudioTimeStampHostTimeValid = 1u << 1;

// mHostTime is in nanoseconds of the monotonic clock.
struct AudioTimeStamp {
  double mSampleTime;
  uint64_t mHostTime;
  uint32_t mFlags;
};
