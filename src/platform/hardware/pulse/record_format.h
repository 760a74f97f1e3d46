// The format a capture records a sink's monitor in: float32 with the sink's own rate and
// channels, in the sink's own channel order when its map fits those channels.
#pragma once

#include <pulse/pulseaudio.h>

#include <optional>

struct RecordFormat {
  pa_sample_spec spec;
  pa_channel_map map;
};

// The sink's own channels in the sink's own order, so that the server has nothing to remix
// and the mix to one channel is ours, the same on every server. A map that is not valid or
// does not match the channel count is replaced by the server's default map for that count.
// Nothing when the rate or channel count cannot be recorded, or no map exists for the count.
std::optional<RecordFormat> recordFormatFor(const pa_sample_spec& sinkSpec, const pa_channel_map& sinkMap);
