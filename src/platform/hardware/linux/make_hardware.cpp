// audio-tap's hardware on Linux: the native PipeWire backend or the pulse-protocol one, as
// backend_choice.h decides, each loaded from its module (backend_loader.h). The server is
// reached on the first call, so that an unreachable one is reported by the capture setup
// itself ("Could not read default output device").
#include "platform/hardware/make_hardware.h"

#include <cstdlib>
#include <string>

#include "platform/hardware/backend_choice.h"
#include "platform/hardware/linux/backend_loader.h"
#include "platform/process/process_exit.h"
#include "platform/process/write_all.h"

namespace {

// The native path is the default only once it serves everything the pulse path does.
constexpr bool kNativeByDefault = false;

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
  if (hardware == nullptr) {
    const std::string line = "audio-tap: " + error + "\n";
    writeAll(2, line.data(), line.size());
    endProcess(2);
  }
  return hardware;
}
