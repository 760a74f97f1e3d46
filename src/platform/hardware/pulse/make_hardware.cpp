#include "platform/hardware/make_hardware.h"

#include "platform/hardware/pulse/pulse_hardware.h"

// The server is reached on the first call, so that an unreachable one is reported by the
// capture setup itself ("Could not read default output device").
std::unique_ptr<AudioHardware> makeHardware() { return std::make_unique<PulseHardware>(); }
