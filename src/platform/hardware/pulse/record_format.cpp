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
