#include "platform/hardware/pipewire/capture_node.h"

#include <spa/debug/types.h>
#include <spa/param/audio/type-info.h>

#include <algorithm>
#include <ctime>
#include <sstream>

#include "platform/hardware/frame_sink.h"
#include "platform/hardware/pipewire/pipewire_loop.h"
#include "platform/hardware/status_codes.h"

namespace {

thread_local bool processing = false;

// The origin taken here is subtracted from the graph's cycle times, so it has to come from the
// same monotonic clock.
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
    // Spaces around a name are cut, so "FL, FR" reads like "FL,FR". A piece of nothing but spaces
    // becomes empty, matches no channel and makes the whole list stereo.
    name.erase(0, name.find_first_not_of(' '));
    name.erase(name.find_last_not_of(' ') + 1);
    uint32_t found = SPA_AUDIO_CHANNEL_UNKNOWN;
    for (const spa_type_info* info = spa_type_audio_channel; info->name != nullptr; ++info) {
      // The table holds full type names; the short name is the part after the last colon, such as
      // FL.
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

uint32_t CaptureNode::channelCount(const std::string& positions) {
  return uint32_t(channelPositions(positions).size());
}

// portName(2, 1) is "in_2ch_1". AppLinks finds the ports in the graph by this same function, so
// names and lookup change together.
std::string CaptureNode::portName(uint32_t channels, uint32_t index) {
  return "in_" + std::to_string(channels) + "ch_" + std::to_string(index);
}

// The groups have 1, 2, up to outputChannels ports: 3 in all for stereo, 21 for six channels.
size_t CaptureNode::portCount(uint32_t outputChannels) { return size_t(outputChannels) * (outputChannels + 1) / 2; }

CaptureNode::CaptureNode(PipeWireLoop& loop, std::shared_ptr<FrameSink> frames, std::function<void()> onLost)
    : loop_(loop), frames_(std::move(frames)), onLost_(std::move(onLost)) {}

CaptureNode::~CaptureNode() {
  // Timer and listener go before the filter, so that neither a tick nor a state change caused by
  // the destruction reaches this object.
  if (timer_ != nullptr) pw_loop_destroy_source(loop_.loop(), timer_);
  if (filter_ != nullptr) {
    spa_hook_remove(&listener_);
    pw_filter_destroy(filter_);
  }
}

OSStatus CaptureNode::connect(uint32_t rate, uint32_t outputChannels, std::chrono::milliseconds timeout) {
  if (!loop_.good()) return kAudioHardwareNotRunningError;
  static const pw_filter_events kEvents = [] {
    pw_filter_events events{};
    events.version = PW_VERSION_FILTER_EVENTS;
    events.state_changed = &CaptureNode::stateChanged;
    events.process = &CaptureNode::process;
    return events;
  }();
  rate_ = rate;
  // A capture stream to whoever lists them (a pulse client sees a record stream), linked only
  // by us, never to a default source (a microphone), never moved by the session manager;
  // processing while unlinked keeps the count.
  pw_properties* props = pw_properties_new(
      PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_CLASS, "Stream/Input/Audio",
      PW_KEY_NODE_NAME, "audio-tap",
      PW_KEY_NODE_AUTOCONNECT, "false", PW_KEY_NODE_DONT_RECONNECT, "true", PW_KEY_NODE_ALWAYS_PROCESS, "true",
      PW_KEY_NODE_WANT_DRIVER, "true", nullptr);
  filter_ = pw_filter_new(loop_.core(), "audio-tap", props);
  if (filter_ == nullptr) return kAudioHardwareBadDeviceError;
  pw_filter_add_listener(filter_, &listener_, &kEvents, this);

  outputChannels = std::clamp<uint32_t>(outputChannels, 1, SPA_AUDIO_MAX_CHANNELS);
  for (uint32_t channels = 1; channels <= outputChannels; ++channels) {
    std::vector<void*> ports;
    for (uint32_t index = 0; index < channels; ++index) {
      const std::string name = portName(channels, index);
      void* port = pw_filter_add_port(
          filter_, PW_DIRECTION_INPUT, PW_FILTER_PORT_FLAG_MAP_BUFFERS, 0,
          pw_properties_new(PW_KEY_FORMAT_DSP, "32 bit float mono audio", PW_KEY_PORT_NAME, name.c_str(), nullptr),
          nullptr, 0);
      if (port == nullptr) return kAudioHardwareBadDeviceError;
      ports.push_back(port);
    }
    groups_.push_back(std::move(ports));
  }
  mono_.resize(GraphRateResampler::kMaxCycleFrames);
  resampler_ = std::make_unique<GraphRateResampler>(rate);
  placement_ = std::make_unique<CyclePlacement>(rate);
  if (pw_filter_connect(filter_, PW_FILTER_FLAG_RT_PROCESS, nullptr, 0) < 0) return kAudioHardwareBadDeviceError;
  if (!loop_.waitUntil([this] { return ready_ || lostReported_; }, timeout) || lostReported_) {
    return loop_.good() ? kAudioHardwareBadDeviceError : kAudioHardwareNotRunningError;
  }
  nodeId_ = pw_filter_get_node_id(filter_);
  timer_ = pw_loop_add_timer(loop_.loop(), &CaptureNode::tick, this);
  timespec interval{0, long(kTickMilliseconds) * 1000000};
  pw_loop_update_timer(loop_.loop(), timer_, &interval, &interval, false);
  return kAudioHardwareNoError;
}

// The release store pairs with the acquire load in onProcess, where an origin of 0 means not
// started.
void CaptureNode::startTimeline() { origin_.store(monotonicNow(), std::memory_order_release); }

void CaptureNode::stateChanged(void* self, pw_filter_state, pw_filter_state state, const char*) {
  auto* node = static_cast<CaptureNode*>(self);
  if (state == PW_FILTER_STATE_PAUSED || state == PW_FILTER_STATE_STREAMING) {
    // A filter starts out unconnected, so that state counts as a loss only after it has once been
    // ready.
    node->ready_ = true;
  } else if (state == PW_FILTER_STATE_ERROR || (state == PW_FILTER_STATE_UNCONNECTED && node->ready_)) {
    node->lost();
  }
  node->loop_.signal();
}

void CaptureNode::lost() {
  if (lostReported_) return;
  lostReported_ = true;
  // Before the filter is ready, connect() returns the failure itself; the callback is for a loss
  // after that.
  if (ready_ && onLost_) onLost_();
}

void CaptureNode::tick(void* self, uint64_t) {
  auto* node = static_cast<CaptureNode*>(self);
  const uint64_t cycles = node->cycles_.load(std::memory_order_relaxed);
  const bool quiet = cycles == node->cyclesAtTick_;
  node->cyclesAtTick_ = cycles;
  // A node that has never run a cycle is not taken for stalled, and a single new cycle starts the
  // count again.
  node->quietTicks_ = quiet && cycles > 0 ? node->quietTicks_ + 1 : 0;
  if (node->quietTicks_ >= kStallTicks) node->lost();
}

bool CaptureNode::inCycle() { return processing; }

void CaptureNode::process(void* self, spa_io_position* position) {
  processing = true;
  static_cast<CaptureNode*>(self)->onProcess(position);
  processing = false;
}

// Returns false when no port had a buffer, and mono_ then still holds an earlier cycle, so the
// caller must clear it before use. With two channels the weight is 0.5: samples 0.8 and 0.4 add
// 0.6 to the mix. Apps are summed without a limit.
bool CaptureNode::mixPorts(uint32_t frames) {
  bool heard = false;
  for (size_t group = 0; group < groups_.size(); ++group) {
    const float share = 1.0f / float(group + 1);  // each app is the average of its own channels
    for (void* port : groups_[group]) {
      const auto* samples = static_cast<const float*>(pw_filter_get_dsp_buffer(port, frames));
      if (samples == nullptr) continue;
      if (!heard) std::fill(mono_.begin(), mono_.begin() + frames, 0.0f);
      heard = true;
      for (uint32_t i = 0; i < frames; ++i) mono_[i] += samples[i] * share;
    }
  }
  return heard;
}

void CaptureNode::onProcess(const spa_io_position* position) {
  if (position == nullptr) return;
  cycles_.fetch_add(1, std::memory_order_relaxed);
  const int64_t origin = origin_.load(std::memory_order_acquire);
  const uint32_t cycleFrames = uint32_t(std::min<uint64_t>(position->clock.duration, mono_.size()));
  const uint32_t graphRate = position->clock.rate.denom;
  if (origin == 0 || cycleFrames == 0 || graphRate == 0) return;  // before the timeline

  const bool heard = mixPorts(cycleFrames);
  // The cycle at the capture's rate.
  const float* samples = mono_.data();
  int64_t frames = cycleFrames;
  if (!resampler_->prepare(graphRate)) {
    frames = 0;
  } else if (!resampler_->passThrough()) {
    if (!heard) std::fill(mono_.begin(), mono_.begin() + cycleFrames, 0.0f);
    frames = int64_t(resampler_->convert(mono_.data(), cycleFrames, &samples));
  }

  // Where this cycle's first frame belongs, by the cycle's time.
  CyclePlacement::Cycle cycle;
  if (const int64_t now = int64_t(position->clock.nsec); now > 0) {
    cycle.dueFrame = (now - origin) * int64_t(rate_) / 1000000000;
  }
  cycle.frames = frames;
  cycle.silentLink = !heard && resampler_->passThrough();
  cycle.heldByResampler = int64_t(resampler_->delay());
  cycle.sound = heard && std::any_of(samples, samples + frames, [](float sample) { return sample != 0.0f; });
  const CyclePlacement::Step step = placement_->place(cycle);
  if (step.silenceBefore > 0) frames_->pushSilence(size_t(step.silenceBefore));
  if (!step.handOnFrames) return;
  samples += step.dropFirst;
  frames -= step.dropFirst;
  if (frames > 0) {
    if (heard || !resampler_->passThrough()) {
      const int64_t piece = std::max<int64_t>(1, int64_t(rate_) * kPieceMilliseconds / 1000);
      for (int64_t done = 0; done < frames; done += piece) {
        frames_->pushMixed(samples + done, size_t(std::min(piece, frames - done)), 1);
      }
    } else {
      frames_->pushSilence(size_t(frames));
    }
  }
}
