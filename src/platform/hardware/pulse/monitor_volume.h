// The volume a tap must have for its app to come through at the app's own level.
//
// PulseAudio scales what a monitor source hands each stream recorded from it by the source's
// own volume, a tap on one app included; PipeWire's pulse server does not. So where the
// server is PulseAudio itself (`applies`), each tap's volume
// is the inverse of the monitor's, channel by channel, and is set again whenever the monitor's
// changes. What cannot be undone is left as it is: a muted monitor, a channel at zero, and a
// source with flat volume (its own volume then follows its streams', and the server already
// gives each stream the volume it asked for).
//
// Everything runs on the loop thread or with the loop lock held, and nothing waits: the
// server's answers come back as callbacks, cancelled by stop().
#pragma once

#include <pulse/pulseaudio.h>

#include <cstdint>
#include <functional>
#include <string>

#include "platform/hardware/pulse/pending_questions.h"

class PulseMainLoop;

class MonitorVolume {
 public:
  // changed runs (loop thread) each time tapVolume() changes; never unless applies.
  MonitorVolume(PulseMainLoop& loop, std::string monitorSource, uint8_t channels, bool applies,
                std::function<void()> changed);
  ~MonitorVolume();  // stop()
  MonitorVolume(const MonitorVolume&) = delete;
  MonitorVolume& operator=(const MonitorVolume&) = delete;

  // Lock held. Asks for the monitor's volume, where it applies.
  void start();
  void stop();
  // Loop thread: a subscription event about source index.
  void onSourceEvent(uint32_t index);

  // What a tap's own volume is to be: 100 % on every channel until the monitor's volume
  // is known to need undoing.
  const pa_cvolume& tapVolume() const { return tapVolume_; }

 private:
  void askSource();
  void onSource(const pa_source_info& info);
  static void sourceCallback(pa_context*, const pa_source_info* info, int endOfList, void* self);

  PulseMainLoop& loop_;
  const std::string monitorSource_;
  std::function<void()> changed_;
  pa_cvolume tapVolume_{};
  uint32_t sourceIndex_ = PA_INVALID_INDEX;
  const bool applies_;  // the server scales a tap by the monitor's volume
  bool stopped_ = false;
  PendingQuestions questions_;
};
