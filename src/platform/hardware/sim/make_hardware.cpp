// audio-tap-sim's hardware: the simulated hardware in real time, from the scenario file named
// by AUDIO_TAP_SCENARIO (the defaults when unset), logging its calls to AUDIO_TAP_SIM_LOG.
#include "platform/hardware/make_hardware.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/process/process_exit.h"
#include "platform/hardware/sim/simulated_hardware.h"
#include "platform/process/write_all.h"

namespace {

[[noreturn]] void refuse(const std::string& why) {
  std::string line = "audio-tap-sim: " + why + "\n";
  writeAll(2, line.data(), line.size());
  endProcess(2);
}

}  // namespace

std::unique_ptr<AudioHardware> makeHardware() {
  Scenario scenario;
  const char* path = std::getenv("AUDIO_TAP_SCENARIO");
  if (path && *path) {
    ScenarioLoad load = loadScenarioFile(path);
    if (!load.scenario) refuse(load.error);
    scenario = std::move(*load.scenario);
  }
  auto hardware = std::make_unique<SimulatedHardware>(std::move(scenario), SimClock::RealTime);
  const char* logPath = std::getenv("AUDIO_TAP_SIM_LOG");
  if (logPath && *logPath) {
    // Kept open for the life of the process; O_APPEND makes each line one whole write.
    int fd = ::open(logPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) refuse(std::string("call log ") + logPath + ": " + std::strerror(errno));
    hardware->appendCallLogTo(fd);
  }
  return hardware;
}
