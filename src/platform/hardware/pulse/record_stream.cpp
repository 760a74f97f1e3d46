#include "platform/hardware/pulse/record_stream.h"

#include <pulse/rtclock.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/hardware/fragment_queue.h"
#include "platform/hardware/pulse/pulse_main_loop.h"
#include "platform/hardware/pulse/record_format.h"
#include "platform/hardware/status_codes.h"

RecordStream::RecordStream(PulseMainLoop& loop, std::shared_ptr<FrameSink> frames,
                           std::shared_ptr<FragmentQueue> delivery, std::function<void()> onLost, Role role)
    : loop_(loop),
      context_(role.context != nullptr ? role.context : loop.context()),
      frames_(std::move(frames)),
      fragments_(std::move(delivery)),
      role_(std::move(role)),
      onLost_(std::move(onLost)) {}

RecordStream::RecordStream(PulseMainLoop& loop, std::shared_ptr<FragmentQueue> fragments, std::function<void()> onLost)
    : RecordStream(loop, fragments, fragments, std::move(onLost), Role{}) {}

RecordStream::~RecordStream() { disconnect(); }

bool RecordStream::connectionGood() const {
  return loop_.contextGood() && pa_context_get_state(context_) == PA_CONTEXT_READY;
}

OSStatus RecordStream::begin(const std::string& monitorSource, const pa_sample_spec& sinkSpec,
                             const pa_channel_map& sinkMap) {
  if (stream_ != nullptr) return kAudioHardwareIllegalOperationError;
  if (!connectionGood()) return kAudioHardwareNotRunningError;
  if (monitorSource.empty()) return kAudioHardwareBadDeviceError;

  std::optional<RecordFormat> record = recordFormatFor(sinkSpec, sinkMap);
  if (!record) return kAudioHardwareBadDeviceError;
  sinkMap_ = record->map;
  bool noRemix = false;
  if (role_.appChannels) {
    const std::optional<TapRecordFormat> tap = tapRecordFormatFor(sinkSpec, sinkMap, *role_.appChannels);
    if (tap) record = tap->format;
    noRemix = tap && tap->noRemix;
  }
  if (!record) return kAudioHardwareBadDeviceError;
  const pa_sample_spec spec = record->spec;
  const pa_channel_map map = record->map;
  map_ = map;
  channels_ = spec.channels;
  rate_ = spec.rate;

  pa_proplist* properties = pa_proplist_new();
  pa_proplist_sets(properties, PA_PROP_MEDIA_NAME, role_.sinkInput == PA_INVALID_INDEX ? "capture" : "capture of one app");
  // The name is the proplist's media.name.
  stream_ = pa_stream_new_with_proplist(context_, nullptr, &spec, &map, properties);
  pa_proplist_free(properties);
  if (stream_ == nullptr) return kAudioHardwareBadDeviceError;
  pa_stream_set_state_callback(stream_, &RecordStream::stateCallback, this);
  pa_stream_set_read_callback(stream_, &RecordStream::readCallback, this);
  pa_stream_set_moved_callback(stream_, &RecordStream::movedCallback, this);
  // One app's audio alone, from the monitor of the sink it plays on.
  if (role_.sinkInput != PA_INVALID_INDEX && pa_stream_set_monitor_stream(stream_, role_.sinkInput) < 0) {
    disconnect();
    return kAudioHardwareBadDeviceError;
  }

  // Fragments of the role's size (about 20 ms unless it asks otherwise): left to itself the
  // server would deliver a monitor's audio in seconds-long pieces. Latency adjustment makes it
  // apply the fragment size to the source.
  // A stream the server would move elsewhere (onto a microphone, when the sink or the app
  // goes) must end instead, so moves are refused. Timing updates place the first fragment.
  pa_buffer_attr attributes;
  attributes.maxlength = uint32_t(-1);
  attributes.tlength = uint32_t(-1);
  attributes.prebuf = uint32_t(-1);
  attributes.minreq = uint32_t(-1);
  attributes.fragsize = uint32_t(pa_usec_to_bytes(role_.fragmentMilliseconds * PA_USEC_PER_MSEC, &spec));
  auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE | PA_STREAM_INTERPOLATE_TIMING |
                                 PA_STREAM_AUTO_TIMING_UPDATE | (noRemix ? PA_STREAM_NO_REMIX_CHANNELS : 0));
  if (pa_stream_connect_record(stream_, monitorSource.c_str(), &attributes, flags) < 0) {
    disconnect();
    return connectionGood() ? kAudioHardwareBadDeviceError : kAudioHardwareNotRunningError;
  }
  return kAudioHardwareNoError;
}

OSStatus RecordStream::connect(const std::string& monitorSource, const pa_sample_spec& sinkSpec,
                               const pa_channel_map& sinkMap, std::chrono::milliseconds timeout) {
  if (OSStatus status = begin(monitorSource, sinkSpec, sinkMap); status != kAudioHardwareNoError) return status;
  auto settled = [this] {
    pa_stream_state_t state = pa_stream_get_state(stream_);
    return state == PA_STREAM_READY || state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED;
  };
  bool answered = loop_.waitUntil(settled, timeout);
  if (answered && ready_) return kAudioHardwareNoError;
  bool serverGone = !answered || !connectionGood();
  disconnect();
  return serverGone ? kAudioHardwareNotRunningError : kAudioHardwareBadDeviceError;
}

void RecordStream::becomeReady() {
  ready_ = true;
  if (fragments_) {
    delivery_ = loop_.api()->defer_new(loop_.api(), &RecordStream::deliverCallback, this);
    if (delivery_ != nullptr) loop_.api()->defer_enable(delivery_, 0);
  }
  start_ = role_.origin.value_or(pa_rtclock_now());
  tick_ = pa_context_rttime_new(loop_.context(), pa_rtclock_now() + kTickMilliseconds * PA_USEC_PER_MSEC,
                                &RecordStream::tickCallback, this);
  if (role_.pinVolume) {
    applyVolume();
    if (pa_operation* operation =
            pa_context_set_source_output_mute(loop_.context(), pa_stream_get_index(stream_), 0, nullptr, nullptr)) {
      pa_operation_unref(operation);
    }
  }
  // Fragments that came while connecting are placed once timing taken after them is known.
  if (pa_stream_readable_size(stream_) > 0) readCallback(stream_, 0, this);
}

void RecordStream::setVolume(const pa_cvolume& volume) {
  volume_ = volume;
  if (role_.pinVolume && running() && stream_ != nullptr) applyVolume();
}

void RecordStream::applyVolume() {
  pa_cvolume volume;
  pa_cvolume_set(&volume, channels_, PA_VOLUME_NORM);
  if (volume_ && volume_->channels == channels_ && pa_channel_map_equal(&map_, &sinkMap_)) {
    volume = *volume_;
  } else if (volume_ && volume_->channels == sinkMap_.channels) {
    // A volume for the sink's channels, on a stream of some of them: each channel's own.
    for (unsigned i = 0; i < map_.channels; ++i) {
      for (unsigned j = 0; j < sinkMap_.channels; ++j) {
        if (sinkMap_.map[j] == map_.map[i]) volume.values[i] = volume_->values[j];
      }
    }
  }
  if (pa_operation* operation = pa_context_set_source_output_volume(loop_.context(), pa_stream_get_index(stream_),
                                                                    &volume, nullptr, nullptr)) {
    pa_operation_unref(operation);
  }
}

void RecordStream::disconnect() {
  if (tick_ != nullptr) {
    loop_.api()->time_free(tick_);
    tick_ = nullptr;
  }
  if (delivery_ != nullptr) {
    // Also from inside its own callback (a teardown in the delivery): the loop frees it later.
    loop_.api()->defer_free(delivery_);
    delivery_ = nullptr;
  }
  // A reply already on its way would otherwise run its callback on a freed object.
  for (pa_operation** operation : {&firstTiming_, &resyncTiming_}) {
    if (*operation == nullptr) continue;
    if (pa_operation_get_state(*operation) == PA_OPERATION_RUNNING) pa_operation_cancel(*operation);
    pa_operation_unref(*operation);
    *operation = nullptr;
  }
  if (stream_ == nullptr) return;
  pa_stream_set_read_callback(stream_, nullptr, nullptr);
  pa_stream_set_moved_callback(stream_, nullptr, nullptr);
  if (pa_stream_get_state(stream_) == PA_STREAM_CREATING) {
    // The library refuses to disconnect a stream the server has not yet answered for, and the
    // server would keep it once it does (a connect that timed out): the stream holds itself
    // until then and disconnects as soon as it is created.
    pa_stream_set_state_callback(stream_, &RecordStream::orphanStateCallback, nullptr);
    pa_stream_ref(stream_);
  } else {
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    if (pa_stream_get_state(stream_) == PA_STREAM_READY) pa_stream_disconnect(stream_);
  }
  pa_stream_unref(stream_);
  stream_ = nullptr;
  ready_ = false;
}

void RecordStream::orphanStateCallback(pa_stream* stream, void*) {
  switch (pa_stream_get_state(stream)) {
    case PA_STREAM_READY:
      pa_stream_disconnect(stream);  // TERMINATED follows
      break;
    case PA_STREAM_FAILED:
    case PA_STREAM_TERMINATED:
      pa_stream_set_state_callback(stream, nullptr, nullptr);
      pa_stream_unref(stream);  // the reference taken in disconnect()
      break;
    default:
      break;
  }
}

void RecordStream::requestTiming(pa_operation** slot, pa_stream_success_cb_t callback) {
  if (*slot != nullptr) {
    if (pa_operation_get_state(*slot) == PA_OPERATION_RUNNING) return;  // one in flight is enough
    pa_operation_unref(*slot);
    *slot = nullptr;
  }
  *slot = pa_stream_update_timing_info(stream_, callback, this);
}

void RecordStream::rest(std::function<bool()> movedOn) {
  if (stream_ == nullptr || !ready_ || resting_) return;
  resting_ = true;
  movedOn_ = std::move(movedOn);
  errorTicks_ = 0;
  if (pa_operation* operation = pa_stream_cork(stream_, 1, nullptr, nullptr)) pa_operation_unref(operation);
}

void RecordStream::resume() {
  if (!resting_) return;
  resting_ = false;
  movedOn_ = nullptr;
  if (stream_ == nullptr || !ready_) return;
  if (pa_operation* operation = pa_stream_cork(stream_, 0, nullptr, nullptr)) pa_operation_unref(operation);
  // Placed again by timing taken after the next fragment arrives, as the first one was.
  anchored_ = false;
  timingRequested_ = false;
  resumed_ = true;
}

uint32_t RecordStream::index() const { return stream_ != nullptr ? pa_stream_get_index(stream_) : PA_INVALID_INDEX; }

void RecordStream::unlinked() { lost(); }

void RecordStream::lost() {
  // The monitor's owner waits for it to become ready and hears of a failure from connect().
  if (lostReported_ || (!ready_ && role_.sinkInput == PA_INVALID_INDEX)) return;
  lostReported_ = true;
  if (onLost_) onLost_();
}

int64_t RecordStream::anchorOffsetFrames() {
  int64_t frames = 0;
  if (!placementError(&frames)) return 0;
  const int64_t limit = std::llround(kMaxAnchorSeconds * rate_);
  // A tap that joins a capture under way, or a stream that rested, belongs as far from the
  // origin as time has passed.
  const int64_t elapsed =
      role_.origin || resumed_ ? std::llround(double(pa_rtclock_now() - std::min(start_, pa_rtclock_now())) / 1e6 * rate_) : 0;
  return std::clamp<int64_t>(frames, -limit, elapsed + limit);
}

bool RecordStream::placementError(int64_t* frames) {
  // From the server's last timing report itself, taken just now, not from the library's
  // smoothed estimate of the stream time: on PipeWire that estimate can start tens of
  // milliseconds off and take seconds to settle, while the report stays steady.
  const pa_timing_info* timing = pa_stream_get_timing_info(stream_);
  if (timing == nullptr || timing->write_index_corrupt || timing->read_index_corrupt) return false;
  const pa_sample_spec* spec = pa_stream_get_sample_spec(stream_);
  auto usec = [spec](int64_t bytes) { return double(pa_bytes_to_usec(uint64_t(std::max<int64_t>(bytes, 0)), spec)); };
  // The stream position playing now: what the server has queued for us, plus what its source
  // still holds and the way here, less what the sink has yet to play (the source is a
  // monitor). The next frame to read played that long before now, or plays after it.
  const double playing = usec(timing->write_index) + double(timing->transport_usec) + double(timing->source_usec) -
                         double(timing->sink_usec);
  const double played = double(pa_rtclock_now()) - (playing - usec(timing->read_index));
  const int64_t belongs = std::llround((played - double(start_)) / 1e6 * rate_);
  const int64_t lands = int64_t(placedFrames_) - int64_t(skipFrames_);
  *frames = belongs - lands;
  return true;
}

void RecordStream::place(int64_t offset) {
  if (offset > 0) {
    frames_->pushSilence(size_t(offset));
    placedFrames_ += uint64_t(offset);
  }
  if (offset < 0) skipFrames_ += uint64_t(-offset);
}

void RecordStream::resync() {
  int64_t error = 0;
  if (!anchored_ || resting_ || !placementError(&error)) return;
  const int64_t limit = int64_t(kResyncMilliseconds) * rate_ / 1000;
  const bool sameWay = errorTicks_ > 0 && (error > 0) == (smallestError_ > 0);
  if (std::abs(error) <= limit) {
    errorTicks_ = 0;
    return;
  }
  // Seen once, it may be a fragment in flight or timing taken late; seen on several ticks in
  // a row the same way, the smallest of them is surely owed.
  if (!sameWay) {
    smallestError_ = error;
    errorTicks_ = 1;
  } else {
    if (std::abs(error) < std::abs(smallestError_)) smallestError_ = error;
    ++errorTicks_;
  }
  if (errorTicks_ >= kResyncTicks) {
    place(smallestError_);
    errorTicks_ = 0;
  }
}

void RecordStream::readAvailable() {
  // Everything readable now, fragment by fragment, until a peek finds nothing. A hole (no
  // data, a size) is that much silence, so the timeline stays whole; an empty peek has
  // nothing to drop.
  const size_t bytesPerFrame = size_t(channels_) * sizeof(float);
  for (;;) {
    const void* data = nullptr;
    size_t bytes = 0;
    if (pa_stream_peek(stream_, &data, &bytes) < 0 || bytes == 0) break;
    size_t frames = bytes / bytesPerFrame;
    if (!anchored_) {
      anchored_ = true;
      place(anchorOffsetFrames());
    }
    const size_t skipped = size_t(std::min<uint64_t>(skipFrames_, frames));
    skipFrames_ -= skipped;
    frames -= skipped;
    if (frames > 0) {
      if (data != nullptr) {
        frames_->pushMixed(static_cast<const float*>(data) + skipped * channels_, frames, channels_);
      } else {
        frames_->pushSilence(frames);
      }
      placedFrames_ += frames;
    }
    pa_stream_drop(stream_);
    delivered_ = true;
    arrivedSinceTick_ = true;
  }
}

void RecordStream::stateCallback(pa_stream* stream, void* userdata) {
  auto* self = static_cast<RecordStream*>(userdata);
  pa_stream_state_t state = pa_stream_get_state(stream);
  if (state == PA_STREAM_READY && !self->ready_) self->becomeReady();
  if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) self->lost();
  self->loop_.signal();
}

void RecordStream::readCallback(pa_stream*, size_t, void* userdata) {
  auto* self = static_cast<RecordStream*>(userdata);
  if (!self->ready_) return;  // connect() reads what came before it returned
  if (self->anchored_) return self->readAvailable();
  // The first fragment is placed by timing taken after it arrived: a sink that is still
  // settling its latency when the stream starts makes earlier timing wrong by as much as it
  // changes. The fragments wait in the stream's buffer until the answer comes.
  if (self->timingRequested_) return;
  self->requestTiming(&self->firstTiming_, &RecordStream::firstTimingCallback);
  if (self->firstTiming_ != nullptr) {
    self->timingRequested_ = true;
  } else {
    self->readAvailable();
  }
}

void RecordStream::firstTimingCallback(pa_stream*, int, void* userdata) {
  auto* self = static_cast<RecordStream*>(userdata);
  if (self->stream_ != nullptr && self->ready_) self->readAvailable();
}

void RecordStream::resyncTimingCallback(pa_stream*, int success, void* userdata) {
  auto* self = static_cast<RecordStream*>(userdata);
  if (success != 0 && self->stream_ != nullptr && self->ready_) self->resync();
}

void RecordStream::deliverSoon() {
  if (!fragments_) return;
  if (delivery_ == nullptr) return fragments_->deliverOnQueue();
  loop_.api()->defer_enable(delivery_, 1);
}

void RecordStream::deliverCallback(pa_mainloop_api* api, pa_defer_event* event, void* userdata) {
  api->defer_enable(event, 0);
  // The delivery may end this stream and free this object; the queue stays alive through it,
  // and nothing here touches the stream after.
  std::shared_ptr<FragmentQueue> fragments = static_cast<RecordStream*>(userdata)->fragments_;
  fragments->deliverHere();
}

void RecordStream::movedCallback(pa_stream*, void* userdata) { static_cast<RecordStream*>(userdata)->lost(); }

void RecordStream::tickCallback(pa_mainloop_api*, pa_time_event* event, const struct timeval*, void* userdata) {
  auto* self = static_cast<RecordStream*>(userdata);
  const bool movedOn = self->resting_ && self->movedOn_ && self->movedOn_();
  if (self->arrivedSinceTick_ || movedOn || !self->delivered_ || !self->role_.stallBackstop) {
    self->quietTicks_ = 0;
  } else if (++self->quietTicks_ >= kStallTicks) {
    self->lost();
  }
  self->arrivedSinceTick_ = false;
  // The placement is checked on timing taken now: interpolated timing wanders by tens of
  // milliseconds between the server's updates.
  if (self->anchored_ && !self->lostReported_ && !self->resting_) {
    self->requestTiming(&self->resyncTiming_, &RecordStream::resyncTimingCallback);
  }
  // From now, not from when it was due: a tick late after a pause counts once.
  pa_context_rttime_restart(self->loop_.context(), event, pa_rtclock_now() + kTickMilliseconds * PA_USEC_PER_MSEC);
}
