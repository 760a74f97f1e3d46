#include "app/usage.h"

#include "app/version.h"

std::string usageText(std::string_view program, bool simulated) {
  const std::string name(program);
  std::string text =
      "Usage: " + name + " [--sample-rate HZ] [--assume-rate HZ]\n"
      "       " + std::string(name.size(), ' ') + " [--exclude-pid PIDS] [--include-pid PIDS] > audio.raw 2> events.jsonl\n"
      "       " + name + " --help | --version\n"
      "\n"
      "Captures what plays on the default audio output, mixed to one channel, and writes it to\n"
      "standard output as raw signed 16-bit little-endian PCM. Standard error carries one JSON\n"
      "event per line (\"ready\", \"stopped\", \"device-changed\", \"rate-corrected\", \"error\").\n"
      "Capture runs until standard input ends or SIGTERM or SIGINT arrives. Standard output must\n"
      "be a pipe or a file, not a terminal.\n"
      "\n"
      "Options (each takes its value from the next argument; other arguments are ignored):\n"
      "  --sample-rate HZ     rate of the audio on standard output (default 16000)\n"
      "  --assume-rate HZ     rate at which captured frames are taken to arrive\n"
      "                       (default: the capture device's own rate)\n"
      "  --exclude-pid PIDS   leave out the audio that these processes and their descendants play\n"
      "  --include-pid PIDS   keep only the audio that these processes and their descendants play;\n"
      "                       with --exclude-pid as well, those are then left out of it\n"
      "  --help               print this text and exit\n"
      "  --version            print the version and exit\n"
      "\n"
      "PIDS is comma-separated process ids, such as 4242,4310. A process id that does not exist\n"
      "is ignored; a value that is not such a list ends setup with the \"Invalid process list\"\n"
      "error.\n"
      "\n"
      "Exit status: 0 stopped (asked to, end of standard input, standard output closed);\n"
      "2 capture setup failed (an \"error\" event); 3 the audio route changed: start again.\n";
  if (simulated) {
    text +=
        "\n"
        "This build captures from simulated hardware scripted by the JSON scenario file named\n"
        "in AUDIO_TAP_SCENARIO (the default scenario when unset).\n";
  } else {
    text +=
        "\n"
        "Each app playing on the default output is recorded at its own level, whatever the\n"
        "output's volume or mute. Where a PipeWire server (the one PIPEWIRE_REMOTE /\n"
        "PIPEWIRE_RUNTIME_DIR / XDG_RUNTIME_DIR name) answers and has a default output, audio-tap\n"
        "speaks its own protocol; otherwise the pulse protocol, to the server PULSE_SERVER names,\n"
        "else the session's. AUDIO_TAP_BACKEND=pipewire or =pulse forces one of the two.\n";
  }
  text += "\nSee audio-tap(1).\n";
  return text;
}

std::string versionLine(std::string_view program) {
  return std::string(program) + " " + kAudioTapVersion + "\n";
}
