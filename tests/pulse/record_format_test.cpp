// The record format chosen from a sink's sample format and channel map.
#include "platform/hardware/pulse/record_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Positions as the numbers a server sends; one outside the enumeration is copied in as bytes,
// since loading it as the enumeration's type would be undefined.
pa_channel_map mapOf(const std::vector<int>& positions) {
  // Zeroing first leaves the entries past the channel count defined; the comparisons below look at
  // the counted ones alone.
  pa_channel_map map{};
  map.channels = uint8_t(positions.size());
  // The copy below treats ints as positions, so it needs both to have the same size. The list must
  // also fit the map's array, PA_CHANNELS_MAX entries, since nothing here cuts it short.
  static_assert(sizeof(map.map[0]) == sizeof(int));
  // An empty vector may hand out a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (!positions.empty()) std::memcpy(map.map, positions.data(), positions.size() * sizeof(int));
  return map;
}

// The sink's channel count and its map are set apart, so a row can make them disagree. Where
// recorded is false, positions stays empty and is not read.
struct SpecCase {
  const char* name;
  pa_sample_spec sink;
  pa_channel_map sinkMap;
  bool recorded;
  std::vector<int> positions;  // of the map recorded with
};

// Plain ints rather than the enumeration's type, so that a row can list 99 beside them.
const int L = PA_CHANNEL_POSITION_FRONT_LEFT, R = PA_CHANNEL_POSITION_FRONT_RIGHT, C = PA_CHANNEL_POSITION_FRONT_CENTER,
          LFE = PA_CHANNEL_POSITION_LFE, RL = PA_CHANNEL_POSITION_REAR_LEFT, RR = PA_CHANNEL_POSITION_REAR_RIGHT;

// Rows with a result list the positions in order. Two channels with a one-entry map must give
// front left and right, not the sink's map.
const SpecCase kCases[] = {
    {"the sink's own map and order", {PA_SAMPLE_S16LE, 44100, 6}, mapOf({L, R, C, LFE, RL, RR}), true,
     {L, R, C, LFE, RL, RR}},
    {"an unusual order is kept", {PA_SAMPLE_FLOAT32LE, 48000, 2}, mapOf({R, L}), true, {R, L}},
    {"a map of other channels gives the default", {PA_SAMPLE_FLOAT32LE, 48000, 2}, mapOf({PA_CHANNEL_POSITION_MONO}),
     true, {L, R}},
    {"an invalid map gives the default", {PA_SAMPLE_FLOAT32LE, 48000, 1}, mapOf({99}), true,
     {PA_CHANNEL_POSITION_MONO}},
    {"no rate", {PA_SAMPLE_FLOAT32LE, 0, 2}, mapOf({L, R}), false, {}},
    {"no channels", {PA_SAMPLE_FLOAT32LE, 48000, 0}, mapOf({}), false, {}},
    {"more channels than a stream can have", {PA_SAMPLE_FLOAT32LE, 48000, PA_CHANNELS_MAX + 1}, mapOf({}), false, {}},
};

TEST(RecordFormat, FollowsTheSink) {
  for (const SpecCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::optional<RecordFormat> record = recordFormatFor(c.sink, c.sinkMap);
    // Has to come before the record is read: a row that expects no format ends at the next line,
    // one that wrongly lacks it stops the test.
    ASSERT_EQ(record.has_value(), c.recorded);
    if (!record) continue;
    // Samples are recorded as native-endian floats whatever the sink holds, S16LE included; rate
    // and channel count carry over.
    EXPECT_EQ(record->spec.format, PA_SAMPLE_FLOAT32NE);
    EXPECT_EQ(record->spec.rate, c.sink.rate);
    EXPECT_EQ(record->spec.channels, c.sink.channels);
    const pa_channel_map expected = mapOf(c.positions);
    // Order counts in this comparison, so {R, L} turned into {L, R} would fail.
    EXPECT_TRUE(pa_channel_map_equal(&record->map, &expected));
  }
}

// A tap takes the app's own channels out of the sink's, unremixed, when the sink has them all.
TEST(RecordFormat, ATapTakesTheAppsOwnChannelsWhereTheSinkHasThem) {
  const int M = PA_CHANNEL_POSITION_MONO, SL = PA_CHANNEL_POSITION_SIDE_LEFT, SR = PA_CHANNEL_POSITION_SIDE_RIGHT;
  const pa_sample_spec surround{PA_SAMPLE_S16LE, 48000, 6};
  // The rear pair comes before centre and LFE here, unlike in the reordered 5.1 app below, so an
  // answer in the sink's order fails that row.
  const pa_channel_map surroundMap = mapOf({L, R, RL, RR, C, LFE});
  const struct {
    const char* name;
    pa_sample_spec sink;
    pa_channel_map sinkMap;
    pa_channel_map app;
    std::vector<int> positions;
    bool noRemix;
  } cases[] = {
      {"stereo app, 5.1 sink", surround, surroundMap, mapOf({L, R}), {L, R}, true},
      {"mono app, 5.1 sink: from front left and right", surround, surroundMap, mapOf({M}), {L, R}, true},
      {"5.1 app in another order", surround, surroundMap, mapOf({L, R, C, LFE, RL, RR}), {L, R, C, LFE, RL, RR}, true},
      {"stereo app, stereo sink", {PA_SAMPLE_S16LE, 44100, 2}, mapOf({L, R}), mapOf({L, R}), {L, R}, true},
      {"mono app, mono sink", {PA_SAMPLE_S16LE, 44100, 1}, mapOf({M}), mapOf({M}), {M}, true},
      {"stereo app, mono sink: the sink's", {PA_SAMPLE_S16LE, 44100, 1}, mapOf({M}), mapOf({L, R}), {M}, false},
      {"7.1 app, 5.1 sink: the sink's", surround, surroundMap, mapOf({L, R, RL, RR, C, LFE, SL, SR}),
       {L, R, RL, RR, C, LFE}, false},
      {"an app map that is not valid: the sink's", surround, surroundMap, mapOf({99}), {L, R, RL, RR, C, LFE}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<TapRecordFormat> tap = tapRecordFormatFor(c.sink, c.sinkMap, c.app);
    ASSERT_TRUE(tap.has_value());
    EXPECT_EQ(tap->noRemix, c.noRemix);
    EXPECT_EQ(tap->format.spec.format, PA_SAMPLE_FLOAT32NE);
    EXPECT_EQ(tap->format.spec.rate, c.sink.rate);
    // Counted from the expected positions, not the sink: a stereo app on the six-channel sink is
    // recorded with 2.
    EXPECT_EQ(tap->format.spec.channels, c.positions.size());
    const pa_channel_map expected = mapOf(c.positions);
    EXPECT_TRUE(pa_channel_map_equal(&tap->format.map, &expected));
  }
  // Both maps match here, so the zero rate alone must rule out a format.
  EXPECT_FALSE(tapRecordFormatFor({PA_SAMPLE_S16LE, 0, 2}, mapOf({L, R}), mapOf({L, R})).has_value());
}

}  // namespace
