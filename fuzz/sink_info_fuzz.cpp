// The pulse backend's reading of a sink's description as the server sends it: sinkInfoFrom()
// over arbitrary names, sample formats and channel maps, and the record format a capture of that
// sink would ask for (recordFormatFor, as RecordStream::connect uses it).
//
// Input: 4 bytes of sink index, the raw bytes of a pa_sample_spec and of a pa_channel_map (any
// format, rate, channel count and positions), then the name, description and monitor source
// name separated by NUL bytes; a string past the end of the input is a null pointer.
//
// Checked: the fields are carried over as given (null strings as empty); a record format,
// when there is one, is float32 at the sink's rate with the sink's channels, valid, with a
// valid map of as many channels (the sink's own when that one fits), and its ~20 ms fragment
// size is whole frames that fit the 32-bit field of the buffer attributes (no frame at all
// below 50 Hz).
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "platform/hardware/pulse/record_format.h"
#include "platform/hardware/pulse/record_stream.h"
#include "platform/hardware/pulse/server_queries.h"

namespace {

constexpr size_t kHeaderBytes = 4 + sizeof(pa_sample_spec) + sizeof(pa_channel_map);

// The format is compared as its bytes: a fuzzed one need not be a value of the enumeration.
bool sameSpec(const pa_sample_spec& a, const pa_sample_spec& b) {
  return std::memcmp(&a.format, &b.format, sizeof a.format) == 0 && a.rate == b.rate && a.channels == b.channels;
}

bool sameMap(const pa_channel_map& a, const pa_channel_map& b) {
  return a.channels == b.channels && std::memcmp(a.map, b.map, sizeof a.map) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kHeaderBytes) return 0;
  pa_sink_info sink{};
  std::memcpy(&sink.index, data, 4);
  std::memcpy(&sink.sample_spec, data + 4, sizeof(pa_sample_spec));
  std::memcpy(&sink.channel_map, data + 4 + sizeof(pa_sample_spec), sizeof(pa_channel_map));

  // Terminated copies of the strings; fewer pieces leave the later ones null.
  std::vector<std::string> pieces;
  const char* text = reinterpret_cast<const char*>(data + kHeaderBytes);
  const size_t length = size - kHeaderBytes;
  for (size_t start = 0; start < length && pieces.size() < 3;) {
    const size_t end = std::find(text + start, text + length, '\0') - text;
    pieces.emplace_back(text + start, end - start);
    start = end + 1;
  }
  const char** fields[] = {&sink.name, &sink.description, &sink.monitor_source_name};
  for (size_t i = 0; i < pieces.size(); ++i) *fields[i] = pieces[i].c_str();

  const SinkInfo info = sinkInfoFrom(sink);
  FUZZ_CHECK(info.index == sink.index);
  FUZZ_CHECK(info.name == (sink.name != nullptr ? sink.name : ""));
  FUZZ_CHECK(info.monitorSource == (sink.monitor_source_name != nullptr ? sink.monitor_source_name : ""));
  FUZZ_CHECK(info.rate == sink.sample_spec.rate);
  FUZZ_CHECK(sameSpec(info.spec, sink.sample_spec) && sameMap(info.channelMap, sink.channel_map));

  const std::optional<RecordFormat> record = recordFormatFor(info.spec, info.channelMap);
  if (!record) return 0;
  const pa_sample_spec& spec = record->spec;
  const pa_channel_map& map = record->map;
  FUZZ_CHECK(spec.format == PA_SAMPLE_FLOAT32NE && spec.rate == info.spec.rate && spec.channels == info.spec.channels);
  FUZZ_CHECK(pa_sample_spec_valid(&spec) && pa_channel_map_valid(&map) && map.channels == spec.channels);
  FUZZ_CHECK(pa_channel_map_compatible(&map, &spec));
  if (pa_channel_map_valid(&info.channelMap) && info.channelMap.channels == spec.channels) {
    FUZZ_CHECK(sameMap(map, info.channelMap));
  }
  const size_t fragment = pa_usec_to_bytes(RecordStream::kFragmentMilliseconds * PA_USEC_PER_MSEC, &spec);
  FUZZ_CHECK(fragment <= UINT32_MAX && fragment % pa_frame_size(&spec) == 0);
  return 0;
}
