/*
 * Chooses the sample spec and channel map to record with, from what the sink and the app report.
 * tapRecordFormatFor starts from recordFormatFor's result, which supplies its rate and its
 * fallback, and narrows it to the app's channels when the sink has them all.
 */
#include "platform/hardware/pulse/record_format.h"

std::optional<RecordFormat> recordFormatFor(const pa_sample_spec& sinkSpec, const pa_channel_map& sinkMap) {
  RecordFormat record{{PA_SAMPLE_FLOAT32NE, sinkSpec.rate, sinkSpec.channels}, sinkMap};
  if (!pa_sample_spec_valid(&record.spec)) return std::nullopt;
  if (!pa_channel_map_valid(&record.map) || record.map.channels != record.spec.channels) {
    if (pa_channel_map_init_auto(&record.map, record.spec.channels, PA_CHANNEL_MAP_DEFAULT) == nullptr) {
      return std::nullopt;
    }
  }
  return record;
}

std::optional<TapRecordFormat> tapRecordFormatFor(const pa_sample_spec& sinkSpec, const pa_channel_map& sinkMap,
                                                  const pa_channel_map& appMap) {
  const std::optional<RecordFormat> sink = recordFormatFor(sinkSpec, sinkMap);
  if (!sink) return std::nullopt;
  if (!pa_channel_map_valid(&appMap)) return TapRecordFormat{*sink, false};
  pa_channel_map own = appMap;
  // Mono has no position of its own on a stereo sink, so a mono app becomes front left plus front
  // right: two recorded channels.
  if (own.channels == 1 && own.map[0] == PA_CHANNEL_POSITION_MONO &&
      pa_channel_map_has_position(&sink->map, PA_CHANNEL_POSITION_FRONT_LEFT) &&
      pa_channel_map_has_position(&sink->map, PA_CHANNEL_POSITION_FRONT_RIGHT)) {
    pa_channel_map_init_stereo(&own);
  }
  for (unsigned i = 0; i < own.channels; ++i) {
    // One missing position is enough to fall back: a 5.1 app on a stereo sink records the sink's
    // two channels, with remixing left on.
    if (!pa_channel_map_has_position(&sink->map, own.map[i])) return TapRecordFormat{*sink, false};
  }
  return TapRecordFormat{{{PA_SAMPLE_FLOAT32NE, sink->spec.rate, own.channels}, own}, true};
}
