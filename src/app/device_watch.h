// The route watches: a change of any watched property ends the capture with status 3.
#pragma once

#include <cstdint>
#include <string>

#include "platform/hardware/audio_hardware.h"

// Registers a listener on the main queue for selector (global scope, main element) of object;
// it writes "device-changed" with reason and stops the capture with status 3.
void restartOn(AudioHardware& hardware, AudioObjectID object, uint32_t selector, std::string reason);

// The five watches, in their order, on the objects of the global tap.
void addDeviceWatches(AudioHardware& hardware);
