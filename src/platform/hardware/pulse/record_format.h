// The format a capture records a sink's monitor in: float32 with the sink's own rate and
// channels, in the sink's own channel order when its map fits those channels; and the format a
// tap records one app in: the app's own channels.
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

// A tap on one app: the app's own channels, taken 1:1 out of the sink's (noRemix: the server
// is told not to remix them), so that their average is the app's own level whatever the
// sink's layout. Recorded in the sink's layout instead, a tap holds the app after the
// server's upmix: a stereo app on a 5.1 sink comes in five or six channels, some of them
// silent or mixed (the LFE, a centre made of both), and their average is not the app's.
// A mono app is taken from front left and right, where every server puts it. When the sink
// lacks one of the app's positions (the server downmixed the app onto it), or the app's map
// is not known, the tap records the sink's own channels as the monitor does.
struct TapRecordFormat {
  RecordFormat format;
  bool noRemix = false;
};
std::optional<TapRecordFormat> tapRecordFormatFor(const pa_sample_spec& sinkSpec, const pa_channel_map& sinkMap,
                                                  const pa_channel_map& appMap);
