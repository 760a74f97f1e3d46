// Loads the module of the chosen backend (see modules/backend_module.h) and makes its hardware.
//
// The module is looked for beside the executable (a build folder), then in the folder the
// package installs modules to, relative to the executable (<bin>/../<libdir>/audio-tap). Both
// follow from where the executable itself is, never from the environment: a module runs as
// audio-tap's own code.
#pragma once

#include <memory>
#include <string>

#include "platform/hardware/audio_hardware.h"
#include "platform/hardware/backend_choice.h"

// The module's file name for a backend.
std::string backendModuleName(Backend backend);

// The backend's hardware, or nullptr with why in *error (a module missing, not loadable, or
// of another version).
std::unique_ptr<AudioHardware> loadBackend(Backend backend, std::string* error);
