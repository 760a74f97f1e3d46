/*
 * Storage for the state that startup shares with main-queue handlers.
 */
#include "app/globals.h"

#include "capture/system_audio_tap.h"
#include "platform/dispatch/signal_source.h"

double targetSampleRate = 16000;
std::shared_ptr<SystemAudioTap> tap;
// Destroying these needs SignalSource complete, hence its header above.
std::vector<std::unique_ptr<SignalSource>> signalSources;
