// Entry point shared by audio-tap and audio-tap-sim; they differ only in the hardware linked.
#include <malloc.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "app/device_watch.h"
#include "app/globals.h"
#include "app/lifecycle.h"
#include "app/options.h"
#include "app/usage.h"
#include "capture/system_audio_tap.h"
#include "events/event_line.h"
#include "platform/hardware/make_hardware.h"
#include "platform/process/process_exit.h"
#include "platform/process/standard_streams.h"
#include "platform/process/write_all.h"

int main(int argc, char** argv) {
  // A closed standard stream stays closed in effect, but its number is never reused.
  reserveStandardStreams();
  // One malloc arena for every thread: the few threads allocate little and rarely at once,
  // and each arena of its own would keep its own pages.
  mallopt(M_ARENA_MAX, 1);

  // 1. A reader of standard output that goes away makes writes fail instead of killing us.
  std::signal(SIGPIPE, SIG_IGN);

  setArguments(std::vector<std::string>(argv, argv + argc));

  // --help and --version answer on standard output, terminal or not, and end here: nothing
  // below has run, so the audio system is never reached.
  if (auto flag = firstOf({"--help", "--version"})) {
    const std::string text =
        *flag == "--help" ? usageText(AUDIO_TAP_PROGRAM, AUDIO_TAP_SIMULATED) : versionLine(AUDIO_TAP_PROGRAM);
    writeAll(STDOUT_FILENO, text.data(), text.size());
    endProcess(0);
  }

  // Raw PCM would flood a terminal and be of no use there: refuse before any capture setup.
  // A pipe, a file or /dev/null is never a terminal.
  if (::isatty(STDOUT_FILENO)) fail("Standard output is a terminal");

  // 2. The output rate.
  targetSampleRate = parseNumber(argument("--sample-rate").value_or("16000")).value_or(16000.0);

  // 3. The capture object, over the backend this executable is linked with.
  static std::unique_ptr<AudioHardware> hardware = makeHardware();
  tap = std::make_shared<SystemAudioTap>(*hardware);

  // 4. Build and start the capture; a failure ends the process with 2 inside.
  tap->start();

  // 5. The route watches.
  addDeviceWatches(*hardware);

  // 6-8. Stop signals, the stdin watcher, the main loop.
  runUntilStopped();
}
