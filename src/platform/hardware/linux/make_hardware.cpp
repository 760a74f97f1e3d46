// audio-tap's hardware on Linux: the native PipeWire backend or the pulse-protocol one, as
// backend_choice.h decides, each loaded from its module (backend_loader.h). The server is
// reached on the first call, so that an unreachable one is reported by the capture setup
// itself ("Could not read default output device"); only a PipeWire server chosen without
// AUDIO_TAP_BACKEND is asked at once whether it has a default output.
#include "platform/hardware/make_hardware.h"

#include <cstdlib>
#include <string>

#include "platform/hardware/backend_choice.h"
#include "platform/hardware/linux/backend_loader.h"
#include "platform/hardware/status_codes.h"
#include "platform/process/process_exit.h"
#include "platform/process/write_all.h"

namespace {

// Where a PipeWire server answers natively, its own protocol is the default.
constexpr bool kNativeByDefault = true;

// A PipeWire server that answers is not always the one that plays the audio: a desktop may run
// it for video only beside a PulseAudio server, and a sandbox may be shown none of its
// outputs. So a native path chosen by itself is kept only once it finds a default output; the
// pulse protocol serves otherwise, as it would have without the socket.
bool findsDefaultOutput(AudioHardware& hardware) {
  AudioObjectID device = 0;
  uint32_t size = sizeof device;
  const AudioObjectPropertyAddress address{kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal,
                                           kAudioObjectPropertyElementMain};
  return hardware.getPropertyData(kAudioObjectSystemObject, address, 0, nullptr, &size, &device) ==
             kAudioHardwareNoError &&
         device != 0;
}

}  // namespace

std::unique_ptr<AudioHardware> makeHardware() {
  auto environment = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
  };
  const BackendChoice choice = chooseBackend(environment, unixSocketAnswers, kNativeByDefault);
  std::string error = choice.error;
  std::unique_ptr<AudioHardware> hardware;
  if (choice.backend) hardware = loadBackend(*choice.backend, &error);
  if (hardware != nullptr && choice.automatic && choice.backend == Backend::pipewire && !findsDefaultOutput(*hardware)) {
    hardware = loadBackend(Backend::pulse, &error);
  }
  if (hardware == nullptr) {
    const std::string line = "audio-tap: " + error + "\n";
    writeAll(2, line.data(), line.size());
    endProcess(2);
  }
  return hardware;
}
