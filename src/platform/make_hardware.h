// The backend an executable is linked with: src/platform/sim or src/platform/pulse each
// define this once. It may end the process with status 2 when the backend cannot be set up
// (a scenario file that cannot be read, say), after one line on standard error.
#pragma once

#include <memory>

#include "platform/audio_hardware.h"

std::unique_ptr<AudioHardware> makeHardware();
