#include "platform/hardware/pulse/record_stream.h"

#include <utility>

#include "platform/hardware/pulse/fragment_queue.h"
#include "platform/hardware/pulse/pulse_main_loop.h"
#include "platform/hardware/status_codes.h"

RecordStream::RecordStream(PulseMainLoop& loop, std::shared_ptr<FragmentQueue> fragments,
                           std::function<void()> onLost)
    : loop_(loop), fragments_(std::move(fragments)), onLost_(std::move(onLost)) {}

RecordStream::~RecordStream() { disconnect(); }

OSStatus RecordStream::connect(const std::string& monitorSource, uint32_t rate, std::chrono::milliseconds timeout) {
  if (stream_ != nullptr) return kAudioHardwareIllegalOperationError;
  if (!loop_.contextGood()) return kAudioHardwareNotRunningError;
  if (monitorSource.empty()) return kAudioHardwareBadDeviceError;

  pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, rate, 1};
  pa_channel_map map;
  pa_channel_map_init_mono(&map);
  if (!pa_sample_spec_valid(&spec)) return kAudioHardwareBadDeviceError;

  pa_proplist* properties = pa_proplist_new();
  pa_proplist_sets(properties, PA_PROP_MEDIA_NAME, "capture");
  stream_ = pa_stream_new_with_proplist(loop_.context(), "capture", &spec, &map, properties);
  pa_proplist_free(properties);
  if (stream_ == nullptr) return kAudioHardwareBadDeviceError;
  pa_stream_set_state_callback(stream_, &RecordStream::stateCallback, this);
  pa_stream_set_read_callback(stream_, &RecordStream::readCallback, this);
  pa_stream_set_moved_callback(stream_, &RecordStream::movedCallback, this);

  // Fragments of about 20 ms: left to itself the server would deliver a monitor's audio in
  // seconds-long pieces. Latency adjustment makes it apply the fragment size to the source.
  // A stream the server would move elsewhere (onto a microphone, when the sink goes) must
  // end instead, so moves are refused.
  pa_buffer_attr attributes;
  attributes.maxlength = uint32_t(-1);
  attributes.tlength = uint32_t(-1);
  attributes.prebuf = uint32_t(-1);
  attributes.minreq = uint32_t(-1);
  attributes.fragsize = uint32_t(pa_usec_to_bytes(kFragmentMilliseconds * PA_USEC_PER_MSEC, &spec));
  auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
  if (pa_stream_connect_record(stream_, monitorSource.c_str(), &attributes, flags) < 0) {
    disconnect();
    return loop_.contextGood() ? kAudioHardwareBadDeviceError : kAudioHardwareNotRunningError;
  }
  auto settled = [this] {
    pa_stream_state_t state = pa_stream_get_state(stream_);
    return state == PA_STREAM_READY || state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED;
  };
  bool answered = loop_.waitUntil(settled, timeout);
  if (answered && pa_stream_get_state(stream_) == PA_STREAM_READY) {
    ready_ = true;
    return kAudioHardwareNoError;
  }
  bool serverGone = !answered || !loop_.contextGood();
  disconnect();
  return serverGone ? kAudioHardwareNotRunningError : kAudioHardwareBadDeviceError;
}

void RecordStream::disconnect() {
  if (stream_ == nullptr) return;
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  pa_stream_set_read_callback(stream_, nullptr, nullptr);
  pa_stream_set_moved_callback(stream_, nullptr, nullptr);
  pa_stream_state_t state = pa_stream_get_state(stream_);
  if (state == PA_STREAM_CREATING || state == PA_STREAM_READY) pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
  stream_ = nullptr;
  ready_ = false;
}

uint32_t RecordStream::index() const { return stream_ != nullptr ? pa_stream_get_index(stream_) : PA_INVALID_INDEX; }

void RecordStream::lost() {
  if (lostReported_ || !ready_) return;
  lostReported_ = true;
  if (onLost_) onLost_();
}

void RecordStream::stateCallback(pa_stream* stream, void* userdata) {
  auto* self = static_cast<RecordStream*>(userdata);
  pa_stream_state_t state = pa_stream_get_state(stream);
  if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) self->lost();
  self->loop_.signal();
}

void RecordStream::readCallback(pa_stream* stream, size_t, void* userdata) {
  auto* self = static_cast<RecordStream*>(userdata);
  // Everything readable now, fragment by fragment, until a peek finds nothing. A hole (no
  // data, a size) is that much silence, so the timeline stays whole; an empty peek has
  // nothing to drop.
  for (;;) {
    const void* data = nullptr;
    size_t bytes = 0;
    if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) break;
    if (data != nullptr) {
      self->fragments_->push(data, bytes);
    } else {
      self->fragments_->pushSilence(bytes / kBytesPerFrame);
    }
    pa_stream_drop(stream);
  }
}

void RecordStream::movedCallback(pa_stream*, void* userdata) { static_cast<RecordStream*>(userdata)->lost(); }
