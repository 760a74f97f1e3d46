// The native PipeWire backend as a module (see backend_module.h).
#include "platform/hardware/modules/backend_module.h"
#include "platform/hardware/pipewire/pipewire_hardware.h"

extern "C" const char* audio_tap_module_version() { return AUDIO_TAP_MODULE_VERSION; }
extern "C" AudioHardware* audio_tap_make_hardware() { return new PipeWireHardware(); }
