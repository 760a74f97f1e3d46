// What the simulated hardware does, read from a JSON scenario file. Every key is optional;
// the member initialisers below are the defaults, and lists and the fail map default to empty.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/hardware/core_audio_types.h"

// The samples each IO cycle carries in the tap's buffer.
struct SimSignal {
  enum class Kind { Sine, Silence, File };
  Kind kind = Kind::Sine;
  double frequency = 1000;  // sine: Hz, at the true cycle rate
  double level = -6;        // sine: dBFS, 20*log10 of the peak (full scale is 1)
  std::string path;         // file: as resolved at load time
  // file: its bytes, raw frames in the tap format (one channel's stream when the format is
  // non-interleaved; every channel buffer gets the same). Silence follows its end.
  std::vector<uint8_t> samples;
};

// No delivery during [at, at + seconds) after the device starts; the time still passes.
struct SimPause {
  double at = 0;
  double seconds = 0;
};

enum class SimObject { System, OutputDevice, Tap, Aggregate };

// A property change announced to the listeners of object and selector, at seconds after start.
struct SimChange {
  double at = 0;
  SimObject object = SimObject::System;
  uint32_t selector = 0;
};

// A process the hardware knows: it has a process object, which 'id2p' finds by pid; a
// playing one is also in the system's 'prs#' list. Its audio is not told apart from the rest:
// the tap's signal stays the scenario's whatever the tap description says.
struct SimProcess {
  int32_t pid = 0;
  bool playing = true;
};

// The calls a scenario can make fail, by their scenario names.
enum class SimCall {
  ReadDefaultOutput,
  TranslatePID,
  ReadUID,
  ReadNominalRate,
  ReadTapFormat,
  ReadStreamConfiguration,
  CreateProcessTap,
  CreateAggregateDevice,
  CreateIOProc,
  StartDevice,
};
std::optional<SimCall> simCallNamed(std::string_view name);

struct Scenario {
  struct OutputDevice {
    AudioObjectID id = 73;
    std::string uid = "SimSpeakers";
    double nominalSampleRate = 48000;
  } outputDevice;

  AudioStreamBasicDescription tapFormat{48000, kAudioFormatLinearPCM, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked,
                                        4, 1, 4, 1, 32, 0};

  struct Aggregate {
    double nominalSampleRate = 48000;  // 0: the read gives 0
    uint32_t inputBuffers = 1;         // 0: the input stream configuration has size 0
  } aggregate;

  struct Io {
    uint32_t framesPerCycle = 480;
    double cycleRate = 48000;  // frames per second that really arrive, whatever any stated rate says
    uint32_t leadingBuffers = 0;
    SimSignal signal;
    std::vector<SimPause> pauses;
  } io;

  std::vector<SimProcess> processes;  // pids unique, in scenario order
  std::map<SimCall, OSStatus> fail;
  bool emptyUID = false;
  std::vector<SimChange> changes;  // sorted by time once loaded
};

// Either a scenario or the reason it was refused: "scenario <file>: <key>: <what is wrong>".
struct ScenarioLoad {
  std::optional<Scenario> scenario;
  std::string error;
};

// Reads and checks a scenario file. A relative signal file path is taken from the scenario
// file's folder. Never throws.
ScenarioLoad loadScenarioFile(const std::string& path);
// The same over text already read; name is the file named in messages, baseDir the folder
// relative signal file paths start from (empty: the working directory).
ScenarioLoad parseScenario(std::string_view text, const std::string& name, const std::string& baseDir);
