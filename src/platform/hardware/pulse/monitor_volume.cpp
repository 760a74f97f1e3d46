/*
 * Keeps a tap volume that is the inverse of the monitor source's. start() and the relevant source
 * events ask the server; the reply reaches onSource() through sourceCallback(), and changed_ is
 * called only when the computed volume differs.
 */
#include "platform/hardware/pulse/monitor_volume.h"

#include <utility>

#include "platform/hardware/pulse/pulse_main_loop.h"

MonitorVolume::MonitorVolume(PulseMainLoop& loop, std::string monitorSource, uint8_t channels, bool applies,
                             std::function<void()> changed)
    : loop_(loop), monitorSource_(std::move(monitorSource)), changed_(std::move(changed)), applies_(applies) {
  pa_cvolume_set(&tapVolume_, channels, PA_VOLUME_NORM);
}

MonitorVolume::~MonitorVolume() { stop(); }

void MonitorVolume::start() {
  if (applies_) askSource();
}

void MonitorVolume::stop() {
  stopped_ = true;
  questions_.cancelAll();
}

void MonitorVolume::askSource() {
  questions_.add(pa_context_get_source_info_by_name(loop_.context(), monitorSource_.c_str(),
                                                    &MonitorVolume::sourceCallback, this));
}

void MonitorVolume::onSourceEvent(uint32_t index) {
  // Until the first answer gives the monitor's index, an event about any source prompts a
  // question.
  if (!stopped_ && applies_ && (index == sourceIndex_ || sourceIndex_ == PA_INVALID_INDEX)) askSource();
}

void MonitorVolume::sourceCallback(pa_context*, const pa_source_info* info, int endOfList, void* self) {
  auto* volume = static_cast<MonitorVolume*>(self);
  if (endOfList != 0 || info == nullptr || volume->stopped_) return;
  volume->onSource(*info);
}

void MonitorVolume::onSource(const pa_source_info& info) {
  sourceIndex_ = info.index;
  pa_cvolume wanted = tapVolume_;
  for (uint8_t c = 0; c < wanted.channels; ++c) {
    // A monitor channel at 50 % gives the tap 200 %, as NORM / (NORM / 2) is 2. Channels the
    // monitor lacks count as 100 % and leave the tap at 100 %.
    const pa_volume_t source = c < info.volume.channels ? info.volume.values[c] : PA_VOLUME_NORM;
    const bool undoable = (info.flags & PA_SOURCE_FLAT_VOLUME) == 0 && source != PA_VOLUME_MUTED;
    wanted.values[c] = undoable ? pa_sw_volume_divide(PA_VOLUME_NORM, source) : PA_VOLUME_NORM;
  }
  if (pa_cvolume_equal(&wanted, &tapVolume_)) return;
  tapVolume_ = wanted;
  if (changed_) changed_();
}
