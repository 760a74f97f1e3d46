/*
 * Reads properties of audio objects through AudioHardware, with the size variable set to the room
 * available before each data read. The functions differ in what a failed read means. The default
 * device, its UID and the process lookup hand the status to fail(), while the sample rate and the
 * buffer count fall back to 0 and let the caller carry on.
 */
#include "capture/property_queries.h"

#include <cstring>
#include <memory>

#include "events/event_line.h"
#include "platform/hardware/status_codes.h"
#include "platform/hardware/platform_string.h"

AudioObjectPropertyAddress globalAddress(uint32_t selector) {
  return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

AudioObjectID defaultOutputDevice(AudioHardware& hardware) {
  const AudioObjectPropertyAddress address = globalAddress(kAudioHardwarePropertyDefaultOutputDevice);
  AudioObjectID device = 0;
  uint32_t size = sizeof(device);
  const OSStatus status = hardware.getPropertyData(kAudioObjectSystemObject, address, 0, nullptr, &size, &device);
  if (status != kAudioHardwareNoError) fail("Could not read default output device", status);
  return device;
}

std::string deviceUID(AudioHardware& hardware, AudioObjectID device) {
  const AudioObjectPropertyAddress address = globalAddress(kAudioDevicePropertyDeviceUID);
  PlatformStringRef uid = nullptr;
  uint32_t size = sizeof(uid);
  const OSStatus status = hardware.getPropertyData(device, address, 0, nullptr, &size, &uid);
  if (status == kAudioHardwareNoError && uid != nullptr) {
    // The text is copied before the release, because uid must not be used once our reference is
    // given up.
    std::string text = uid->text;
    platformStringRelease(uid);
    return text;
  }
  // The read hands us its reference whatever it reports; we own it either way.
  if (uid != nullptr) platformStringRelease(uid);
  // A read that succeeds but leaves uid null also ends here, so the status passed on can be
  // kAudioHardwareNoError.
  fail("Could not read output device UID", status);
}

AudioObjectID processObject(AudioHardware& hardware, int32_t pid) {
  const AudioObjectPropertyAddress address = globalAddress(kAudioHardwarePropertyTranslatePIDToProcessObject);
  AudioObjectID process = kAudioObjectUnknown;
  uint32_t size = sizeof(process);
  // The pid goes in as the qualifier, the input of the lookup, and the object id comes back in
  // process.
  const OSStatus status =
      hardware.getPropertyData(kAudioObjectSystemObject, address, sizeof(pid), &pid, &size, &process);
  if (status != kAudioHardwareNoError) fail("Could not create system audio tap (permission denied?)", status);
  return process;
}

double nominalSampleRate(AudioHardware& hardware, AudioObjectID device) {
  const AudioObjectPropertyAddress address = globalAddress(kAudioDevicePropertyNominalSampleRate);
  double rate = 0;
  uint32_t size = sizeof(rate);
  // Callers can tell 0 from a usable rate: SystemAudioTap::start() takes the result only when it
  // is above 0 and otherwise keeps the tap's rate.
  if (hardware.getPropertyData(device, address, 0, nullptr, &size, &rate) != kAudioHardwareNoError) return 0;
  return rate;
}

int64_t aggregateInputBufferCount(AudioHardware& hardware, AudioObjectID device) {
  const AudioObjectPropertyAddress address = {kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeInput,
                                              kAudioObjectPropertyElementMain};
  uint32_t size = 0;
  // The configuration varies in length, so its size is asked first and the block is allocated to
  // fit.
  if (hardware.getPropertyDataSize(device, address, 0, nullptr, &size) != kAudioHardwareNoError) return 0;
  if (size == 0) return 0;
  // A buffer list starts with its count; a size too small to hold it is no list at all.
  if (size < sizeof(uint32_t)) return 0;
  std::unique_ptr<uint8_t[]> block(new uint8_t[size]());
  uint32_t count = 0;
  // A separate variable, as the read may change it: the count is used only when at least 4 bytes
  // are reported, and stays 0 otherwise.
  uint32_t ioSize = size;
  if (hardware.getPropertyData(device, address, 0, nullptr, &ioSize, block.get()) == kAudioHardwareNoError &&
      ioSize >= sizeof(uint32_t)) {
    std::memcpy(&count, block.get(), sizeof(count));
  }
  return int64_t(count);
}
