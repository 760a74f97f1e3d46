// Failure statuses of the hardware layer: four-character codes, as the platform numbers them.
// Beside each: what the simulated hardware (sim) and the PulseAudio hardware (pulse) mean by it.
#pragma once

#include "platform/hardware/core_audio_types.h"

constexpr OSStatus kAudioHardwareNoError = 0;
// '!obj': the object id names nothing. sim: an id it never handed out or already destroyed.
//         pulse: likewise; the sink of a device id is gone.
constexpr OSStatus kAudioHardwareBadObjectError = OSStatus(fourCC("!obj"));
// 'who?': the object has no such property. sim and pulse: a selector/scope they do not serve.
constexpr OSStatus kAudioHardwareUnknownPropertyError = OSStatus(fourCC("who?"));
// '!siz': the data size passed does not fit the property.
constexpr OSStatus kAudioHardwareBadPropertySizeError = OSStatus(fourCC("!siz"));
// 'nope': the call is not allowed now (a second start, a description it cannot build).
//         pulse: the server refused the request.
constexpr OSStatus kAudioHardwareIllegalOperationError = OSStatus(fourCC("nope"));
// 'stop': the hardware is not running. pulse: no audio server could be reached, or it went away.
constexpr OSStatus kAudioHardwareNotRunningError = OSStatus(fourCC("stop"));
// '!dev': the device cannot do what was asked. pulse: the record stream could not be made.
constexpr OSStatus kAudioHardwareBadDeviceError = OSStatus(fourCC("!dev"));
