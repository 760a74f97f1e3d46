// The backend an executable is linked with: src/platform/hardware/sim (audio-tap-sim) or
// src/platform/hardware/linux (audio-tap: the PipeWire or the pulse backend) each define this
// once. It may end the process with status 2 when
// the backend cannot be set up (a scenario file that cannot be read, say), after one line on
// standard error.
#pragma once

#include <memory>

#include "platform/hardware/audio_hardware.h"

std::unique_ptr<AudioHardware> makeHardware();
