// Which backend the real executable uses: the native PipeWire one or the pulse-protocol one.
//
// AUDIO_TAP_BACKEND=pulse or =pipewire forces one; unset or empty, the choice is automatic:
// PipeWire when native PipeWire is the default (nativeByDefault) and a PipeWire server answers
// on its socket, else pulse. A PipeWire server chosen so is kept only if it turns out to serve
// audio (see make_hardware.cpp): a desktop may run one for video beside PulseAudio. The socket
// is the one libpipewire itself would reach: PIPEWIRE_REMOTE (a path, or a name in the runtime
// folder; default "pipewire-0") in PIPEWIRE_RUNTIME_DIR, else XDG_RUNTIME_DIR. Any other value
// of AUDIO_TAP_BACKEND is refused.
#pragma once

#include <functional>
#include <optional>
#include <string>

enum class Backend { pulse, pipewire };

struct BackendChoice {
  std::optional<Backend> backend;  // nothing: refused, with why
  std::string error;
  bool automatic = false;  // chosen without AUDIO_TAP_BACKEND
};

// environment: a variable's value, or nothing when unset. answers: a unix socket at that path
// accepts a connection.
BackendChoice chooseBackend(const std::function<std::optional<std::string>(const char*)>& environment,
                            const std::function<bool(const std::string&)>& answers, bool nativeByDefault);

// The path of the PipeWire socket the environment names; empty when it names none.
std::string pipewireSocketPath(const std::function<std::optional<std::string>(const char*)>& environment);

// Whether a unix socket at path accepts a connection now (closed again at once).
bool unixSocketAnswers(const std::string& path);
