#include "platform/hardware/pipewire/capture_node.h"

#include <spa/debug/types.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/audio/type-info.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <sstream>

#include "platform/hardware/frame_sink.h"
#include "platform/hardware/pipewire/pipewire_loop.h"
#include "platform/hardware/status_codes.h"

namespace {

int64_t monotonicNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// "FL,FR" to the graph's channel positions; stereo when nothing is named or a name is unknown.
std::vector<uint32_t> channelPositions(const std::string& names) {
  std::vector<uint32_t> positions;
  std::stringstream list(names);
  for (std::string name; std::getline(list, name, ',');) {
    name.erase(0, name.find_first_not_of(' '));
    name.erase(name.find_last_not_of(' ') + 1);
    uint32_t found = SPA_AUDIO_CHANNEL_UNKNOWN;
    for (const spa_type_info* info = spa_type_audio_channel; info->name != nullptr; ++info) {
      if (name == spa_debug_type_short_name(info->name)) found = info->type;
    }
    if (found == SPA_AUDIO_CHANNEL_UNKNOWN) return {SPA_AUDIO_CHANNEL_FL, SPA_AUDIO_CHANNEL_FR};
    positions.push_back(found);
  }
  if (positions.empty() || positions.size() > SPA_AUDIO_MAX_CHANNELS) {
    return {SPA_AUDIO_CHANNEL_FL, SPA_AUDIO_CHANNEL_FR};
  }
  return positions;
}

}  // namespace

size_t CaptureNode::channelCount(const std::string& positions) { return channelPositions(positions).size(); }

CaptureNode::CaptureNode(PipeWireLoop& loop, std::shared_ptr<FrameSink> frames, std::function<void()> onLost)
    : loop_(loop), frames_(std::move(frames)), onLost_(std::move(onLost)) {}

CaptureNode::~CaptureNode() {
  if (timer_ != nullptr) pw_loop_destroy_source(loop_.loop(), timer_);
  if (stream_ != nullptr) {
    spa_hook_remove(&listener_);
    pw_stream_destroy(stream_);
  }
}

OSStatus CaptureNode::connect(uint32_t rate, const std::string& positionNames, std::chrono::milliseconds timeout) {
  if (!loop_.good()) return kAudioHardwareNotRunningError;
  static const pw_stream_events kEvents = [] {
    pw_stream_events events{};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.state_changed = &CaptureNode::stateChanged;
    events.process = &CaptureNode::process;
    events.control_info = &CaptureNode::controlChanged;
    return events;
  }();
  rate_ = rate;
  // Linked only by us, never to a default source (a microphone), never moved by the session
  // manager, never given a volume it remembers; processing while unlinked keeps the count.
  pw_properties* props = pw_properties_new(
      PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_NODE_NAME, "audio-tap",
      PW_KEY_NODE_AUTOCONNECT, "false", PW_KEY_NODE_DONT_RECONNECT, "true", PW_KEY_NODE_ALWAYS_PROCESS, "true",
      "state.restore-props", "false", "state.restore-target", "false", PW_KEY_STREAM_DONT_REMIX, "true", nullptr);
  stream_ = pw_stream_new(loop_.core(), "audio-tap", props);
  if (stream_ == nullptr) return kAudioHardwareBadDeviceError;
  pw_stream_add_listener(stream_, &listener_, &kEvents, this);

  const std::vector<uint32_t> positions = channelPositions(positionNames);
  channels_ = uint32_t(positions.size());
  spa_audio_info_raw info{};
  info.format = SPA_AUDIO_FORMAT_F32;
  info.rate = rate;
  info.channels = channels_;
  std::copy(positions.begin(), positions.end(), info.position);
  uint8_t buffer[1024];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
  const auto flags = pw_stream_flags(PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS);
  if (pw_stream_connect(stream_, PW_DIRECTION_INPUT, PW_ID_ANY, flags, params, 1) < 0) {
    return kAudioHardwareBadDeviceError;
  }
  if (!loop_.waitUntil([this] { return ready_ || lostReported_; }, timeout) || lostReported_) {
    return loop_.good() ? kAudioHardwareBadDeviceError : kAudioHardwareNotRunningError;
  }
  nodeId_ = pw_stream_get_node_id(stream_);
  timer_ = pw_loop_add_timer(loop_.loop(), &CaptureNode::tick, this);
  timespec interval{0, long(kTickMilliseconds) * 1000000};
  pw_loop_update_timer(loop_.loop(), timer_, &interval, &interval, false);
  pw_stream_set_active(stream_, true);
  return kAudioHardwareNoError;
}

void CaptureNode::startTimeline() { origin_.store(monotonicNow(), std::memory_order_release); }

void CaptureNode::stateChanged(void* self, pw_stream_state, pw_stream_state state, const char*) {
  auto* node = static_cast<CaptureNode*>(self);
  if (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING) {
    node->ready_ = true;
  } else if (state == PW_STREAM_STATE_ERROR || (state == PW_STREAM_STATE_UNCONNECTED && node->ready_)) {
    node->lost();
  }
  node->loop_.signal();
}

void CaptureNode::controlChanged(void* self, uint32_t id, const pw_stream_control* control) {
  auto* node = static_cast<CaptureNode*>(self);
  if (control == nullptr || control->n_values == 0 || control->n_values > SPA_AUDIO_MAX_CHANNELS) return;
  const bool volume = id == SPA_PROP_volume || id == SPA_PROP_channelVolumes;
  if (!volume && id != SPA_PROP_mute) return;
  const float wanted = volume ? 1.0f : 0.0f;
  bool pinned = true;
  for (uint32_t i = 0; i < control->n_values; ++i) pinned = pinned && control->values[i] == wanted;
  if (pinned) return;
  float values[SPA_AUDIO_MAX_CHANNELS];
  std::fill(values, values + control->n_values, wanted);
  pw_stream_set_control(node->stream_, id, control->n_values, values, 0);
}

void CaptureNode::lost() {
  if (lostReported_) return;
  lostReported_ = true;
  if (ready_ && onLost_) onLost_();
}

void CaptureNode::tick(void* self, uint64_t) {
  auto* node = static_cast<CaptureNode*>(self);
  const uint64_t cycles = node->cycles_.load(std::memory_order_relaxed);
  const bool quiet = cycles == node->cyclesAtTick_;
  node->cyclesAtTick_ = cycles;
  node->quietTicks_ = quiet && cycles > 0 ? node->quietTicks_ + 1 : 0;
  if (node->quietTicks_ >= kStallTicks) node->lost();
}

void CaptureNode::process(void* self) { static_cast<CaptureNode*>(self)->onProcess(); }

void CaptureNode::onProcess() {
  pw_buffer* buffer = pw_stream_dequeue_buffer(stream_);
  if (buffer == nullptr) return;
  cycles_.fetch_add(1, std::memory_order_relaxed);
  const int64_t origin = origin_.load(std::memory_order_acquire);
  if (origin == 0) {  // before the timeline
    pw_stream_queue_buffer(stream_, buffer);
    return;
  }
  const spa_data& data = buffer->buffer->datas[0];
  const uint32_t frameBytes = channels_ * sizeof(float);
  const uint32_t offset = data.chunk != nullptr ? std::min(data.chunk->offset, data.maxsize) : 0;
  const uint32_t size = data.chunk != nullptr ? std::min(data.chunk->size, data.maxsize - offset) : 0;
  int64_t frames = data.data != nullptr ? size / frameBytes : 0;
  const auto* samples = data.data != nullptr ? reinterpret_cast<const float*>(static_cast<uint8_t*>(data.data) + offset)
                                             : nullptr;

  // Where this cycle's first frame belongs, by the cycle's time.
  pw_time time{};
  int64_t error = 0;
  bool timed = pw_stream_get_time_n(stream_, &time, sizeof time) == 0 && time.now > 0;
  if (timed) {
    const int64_t due = (time.now - origin) * int64_t(rate_) / 1000000000;
    error = due - placed_;
  }
  int64_t offsetFrames = 0;  // > 0: silence first; < 0: frames of this cycle dropped
  if (!placedFirst_) {
    if (timed) offsetFrames = error;
    placedFirst_ = true;
  } else if (timed && std::abs(error) > int64_t(rate_) * kResyncMilliseconds / 1000) {
    const bool sameWay = errorCycles_ == 0 || (error > 0) == (smallestError_ > 0);
    smallestError_ = errorCycles_ == 0 || !sameWay || std::abs(error) < std::abs(smallestError_) ? error
                                                                                                  : smallestError_;
    errorCycles_ = sameWay ? errorCycles_ + 1 : 1;
    if (errorCycles_ >= kResyncCycles) {
      offsetFrames = smallestError_;
      errorCycles_ = 0;
    }
  } else {
    errorCycles_ = 0;
  }
  if (offsetFrames > 0) {
    frames_->pushSilence(size_t(offsetFrames));
    placed_ += offsetFrames;
  } else if (offsetFrames < 0) {
    const int64_t dropped = std::min(frames, -offsetFrames);
    samples = samples != nullptr ? samples + dropped * channels_ : nullptr;
    frames -= dropped;  // the rest, if any, is found again by a later cycle
  }
  if (frames > 0) {
    if (samples != nullptr && !(data.chunk->flags & SPA_CHUNK_FLAG_EMPTY)) {
      const int64_t piece = std::max<int64_t>(1, int64_t(rate_) * kPieceMilliseconds / 1000);
      for (int64_t done = 0; done < frames; done += piece) {
        frames_->pushMixed(samples + done * channels_, size_t(std::min(piece, frames - done)), channels_);
      }
    } else {
      frames_->pushSilence(size_t(frames));
    }
    placed_ += frames;
  }
  pw_stream_queue_buffer(stream_, buffer);
}
