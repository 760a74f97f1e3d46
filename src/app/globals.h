// The process-wide settings and objects, each set once during startup.
#pragma once

#include <memory>
#include <vector>

class SystemAudioTap;
class SignalSource;

// Sample rate of the audio on standard output, in Hz.
extern double targetSampleRate;
// The one capture object; it lives until the process ends.
extern std::shared_ptr<SystemAudioTap> tap;
// The armed stop-signal sources: SIGTERM, then SIGINT.
extern std::vector<std::unique_ptr<SignalSource>> signalSources;
