// The record format chosen from a sink's sample format and channel map.
#include "platform/hardware/pulse/record_spec.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Builds a map with the positions in the order given. The list may hold at most PA_CHANNELS_MAX
// entries, the size of the array the loop fills; an empty list gives a map of no channels.
pa_channel_map mapOf(std::vector<pa_channel_position_t> positions) {
  pa_channel_map map{};
  map.channels = uint8_t(positions.size());
  for (size_t i = 0; i < positions.size(); ++i) map.map[i] = positions[i];
  return map;
}

// The sink's channel count is kept apart from its map so that the two can contradict each other;
// positions matters only where recorded is true.
struct SpecCase {
  const char* name;
  pa_sample_spec sink;
  pa_channel_map sinkMap;
  bool recorded;
  std::vector<pa_channel_position_t> positions;  // of the map recorded with
};

const pa_channel_position_t L = PA_CHANNEL_POSITION_FRONT_LEFT, R = PA_CHANNEL_POSITION_FRONT_RIGHT,
                            C = PA_CHANNEL_POSITION_FRONT_CENTER, LFE = PA_CHANNEL_POSITION_LFE,
                            RL = PA_CHANNEL_POSITION_REAR_LEFT, RR = PA_CHANNEL_POSITION_REAR_RIGHT;

// The first two rows keep the sink's order, the next two fall back to a default map for the
// channel count, and the last three give no record at all.
const SpecCase kCases[] = {
    {"the sink's own map and order", {PA_SAMPLE_S16LE, 44100, 6}, mapOf({L, R, C, LFE, RL, RR}), true,
     {L, R, C, LFE, RL, RR}},
    {"an unusual order is kept", {PA_SAMPLE_FLOAT32LE, 48000, 2}, mapOf({R, L}), true, {R, L}},
    {"a map of other channels gives the default", {PA_SAMPLE_FLOAT32LE, 48000, 2}, mapOf({PA_CHANNEL_POSITION_MONO}),
     true, {L, R}},
    {"an invalid map gives the default", {PA_SAMPLE_FLOAT32LE, 48000, 1}, mapOf({pa_channel_position_t(99)}), true,
     {PA_CHANNEL_POSITION_MONO}},
    {"no rate", {PA_SAMPLE_FLOAT32LE, 0, 2}, mapOf({L, R}), false, {}},
    {"no channels", {PA_SAMPLE_FLOAT32LE, 48000, 0}, mapOf({}), false, {}},
    {"more channels than a stream can have", {PA_SAMPLE_FLOAT32LE, 48000, PA_CHANNELS_MAX + 1}, mapOf({}), false, {}},
};

TEST(RecordSpec, FollowsTheSink) {
  for (const SpecCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::optional<RecordSpec> record = recordSpecFor(c.sink, c.sinkMap);
    // Stops the test on a mismatch, so past the next line the record is known to exist.
    ASSERT_EQ(record.has_value(), c.recorded);
    if (!record) continue;
    EXPECT_EQ(record->spec.format, PA_SAMPLE_FLOAT32NE);
    EXPECT_EQ(record->spec.rate, c.sink.rate);
    EXPECT_EQ(record->spec.channels, c.sink.channels);
    const pa_channel_map expected = mapOf(c.positions);
    // Compares position by position, so a reordered map fails even with the same channels.
    EXPECT_TRUE(pa_channel_map_equal(&record->map, &expected));
  }
}

}  // namespace
