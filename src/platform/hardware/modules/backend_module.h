// A real backend as a module of its own (a shared object audio-tap loads with dlopen once it
// has chosen that backend, see linux/backend_loader.h), so that a capture maps the client
// library of the one server it speaks to, not both: each library costs a few hundred
// kilobytes of private memory from the moment it is loaded. A module takes the platform layer
// (queues, process rules, the objects' shapes) from the executable, which exports it; it
// carries only its backend and links its server's library.
//
// Each module defines both functions below, with C linkage.
#pragma once

#include "platform/hardware/audio_hardware.h"

extern "C" {
// The version of audio-tap the module was built as: the executable loads a module of its own
// version only, since the two share the platform layer's types.
const char* audio_tap_module_version();
// A new backend, which the caller owns. The server is reached on the first call.
AudioHardware* audio_tap_make_hardware();
}
