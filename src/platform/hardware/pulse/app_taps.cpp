#include "platform/hardware/pulse/app_taps.h"

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "platform/hardware/pulse/pulse_main_loop.h"
#include "platform/hardware/pulse/record_stream.h"
#include "platform/hardware/pulse/tap_connections.h"
#include "platform/hardware/pulse/tap_mix.h"
#include "platform/hardware/status_codes.h"

namespace {

// The process a property list names: its id when it is a whole positive number, and its
// binary. The server cannot vouch for either (the app reports them), so there is no host pid.
StreamOwner ownerOf(const pa_proplist* properties) {
  StreamOwner owner;
  if (properties == nullptr) return owner;
  if (const char* text = pa_proplist_gets(properties, PA_PROP_APPLICATION_PROCESS_ID); text != nullptr && *text) {
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (*end == '\0' && errno == 0 && value > 0 && value <= INT32_MAX) owner.pid = int32_t(value);
  }
  if (const char* binary = pa_proplist_gets(properties, PA_PROP_APPLICATION_PROCESS_BINARY)) owner.binary = binary;
  return owner;
}

}  // namespace

AppTaps::AppTaps(PulseMainLoop& loop, TapConnections& connections, std::shared_ptr<TapMix> mix, Sink sink,
                 pa_usec_t origin, Wanted wanted)
    : loop_(loop),
      mix_(std::move(mix)),
      sink_(std::move(sink)),
      origin_(origin),
      wanted_(std::move(wanted)),
      connections_(connections),
      monitorVolume_(loop, sink_.monitorSource, sink_.spec.channels, sink_.monitorVolumeApplies,
                     [this] { onMonitorVolume(); }) {}

AppTaps::~AppTaps() { stop(); }

void AppTaps::start() {
  // A tap that waited for a connection being made is made once it is there.
  connections_.setOnSettled([this] { recheck(); });
  monitorVolume_.start();
  recheck();
  recheck_ = pa_context_rttime_new(loop_.context(), pa_rtclock_now() + kRecheckMilliseconds * PA_USEC_PER_MSEC,
                                   &AppTaps::recheckEvent, this);
}

void AppTaps::recheck() {
  if (stopped_) return;
  questions_.add(pa_context_get_sink_input_info_list(loop_.context(), &AppTaps::infoCallback, this));
}

void AppTaps::recheckEvent(pa_mainloop_api*, pa_time_event* event, const struct timeval*, void* self) {
  auto* taps = static_cast<AppTaps*>(self);
  taps->recheck();
  pa_context_rttime_restart(taps->loop_.context(), event, pa_rtclock_now() + kRecheckMilliseconds * PA_USEC_PER_MSEC);
}

void AppTaps::stop() {
  stopped_ = true;
  connections_.setOnSettled(nullptr);
  monitorVolume_.stop();
  if (recheck_ != nullptr) loop_.api()->time_free(recheck_);
  recheck_ = nullptr;
  questions_.cancelAll();
  clientQuestions_.clear();
  asking_.clear();
  while (!taps_.empty()) drop(taps_.begin()->first);
}

void AppTaps::onSinkInputEvent(pa_subscription_event_type_t kind, uint32_t index) {
  if (stopped_) return;
  if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
    drop(index);
    taken_.erase(index);
    asking_.erase(index);  // an answer about its client that comes now is about no stream
    return;
  }
  questions_.add(pa_context_get_sink_input_info(loop_.context(), index, &AppTaps::infoCallback, this));
}

void AppTaps::infoCallback(pa_context*, const pa_sink_input_info* info, int endOfList, void* self) {
  if (endOfList != 0 || info == nullptr) return;
  static_cast<AppTaps*>(self)->consider(*info);
}

void AppTaps::consider(const pa_sink_input_info& info) {
  if (stopped_) return;
  auto decided = taken_.find(info.index);
  if (decided == taken_.end()) {
    const StreamOwner owner = ownerOf(info.proplist);
    if (asking_.count(info.index) != 0) return;  // decided once its client's answer comes
    if (!owner.pid && info.client != PA_INVALID_INDEX) {
      // The client may name the process: ask, and look at the stream again with the answer.
      auto question = std::make_unique<ClientQuestion>(ClientQuestion{this, info.index});
      pa_operation* operation =
          pa_context_get_client_info(loop_.context(), info.client, &AppTaps::clientCallback, question.get());
      if (operation != nullptr) {
        clientQuestions_.push_back(std::move(question));
        questions_.add(operation);
        asking_.insert(info.index);
        return;
      }
    }
    decided = taken_.emplace(info.index, wanted_(owner)).first;
  }
  const bool want = decided->second && info.sink == sink_.index && info.corked == 0;
  if (!want) {
    drop(info.index);
    return;
  }
  // A tap that runs or is being made stays; one the server ended is made anew.
  auto tap = taps_.find(info.index);
  if (tap != taps_.end() && (tap->second.stream->running() || tap->second.stream->pending())) return;
  drop(info.index);
  pa_context* connection = connections_.take();
  if (connection == nullptr) return;  // asked about again once the connection it waits for is made
  RecordStream::Role role;
  role.sinkInput = info.index;
  role.origin = origin_;
  role.stallBackstop = false;
  role.pinVolume = true;
  role.context = connection;
  role.appChannels = info.channel_map;
  role.fragmentMilliseconds = sink_.fragmentMilliseconds;
  auto stream = std::make_unique<RecordStream>(loop_, mix_->newInput(), nullptr, [] {}, role);
  stream->setVolume(monitorVolume_.tapVolume());
  if (stream->begin(sink_.monitorSource, sink_.spec, sink_.map) != kAudioHardwareNoError) {
    connections_.release(role.context);
    return;
  }
  taps_.emplace(info.index, Tap{role.context, std::move(stream)});
}

void AppTaps::clientCallback(pa_context*, const pa_client_info* info, int endOfList, void* userdata) {
  auto* question = static_cast<ClientQuestion*>(userdata);
  // One answer (or a failure, with no client): decided either way.
  if (endOfList == 0 && info == nullptr) return;
  question->taps->decide(question->sinkInput, info != nullptr ? ownerOf(info->proplist) : StreamOwner{});
}

void AppTaps::decide(uint32_t sinkInput, const StreamOwner& owner) {
  // Only the first answer of a question still out counts: the stream may have ended while
  // its client was asked about, and its index may be another stream's by now.
  if (stopped_ || asking_.erase(sinkInput) == 0) return;
  taken_.emplace(sinkInput, wanted_(owner));
  questions_.add(pa_context_get_sink_input_info(loop_.context(), sinkInput, &AppTaps::infoCallback, this));
}

void AppTaps::drop(uint32_t index) {
  auto tap = taps_.find(index);
  if (tap == taps_.end()) return;
  connections_.release(tap->second.connection);
  taps_.erase(tap);  // the stream disconnects
}

void AppTaps::onMonitorVolume() {
  if (stopped_) return;
  for (auto& [index, tap] : taps_) tap.stream->setVolume(monitorVolume_.tapVolume());
}

std::vector<uint32_t> AppTaps::tapped() const {
  std::vector<uint32_t> indices;
  for (const auto& [index, tap] : taps_) {
    if (tap.stream->running()) indices.push_back(index);
  }
  return indices;
}
