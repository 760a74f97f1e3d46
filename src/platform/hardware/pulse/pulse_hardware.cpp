#include "platform/hardware/pulse/pulse_hardware.h"

#include <pulse/rtclock.h>
#include <unistd.h>

#include <cstring>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/dispatch/dispatch_queue.h"
#include "platform/hardware/linux_objects.h"
#include "platform/hardware/platform_string.h"
#include "platform/hardware/pulse/app_taps.h"
#include "platform/hardware/fragment_queue.h"
#include "platform/hardware/pulse/fresh_default_query.h"
#include "platform/hardware/pulse/record_stream.h"
#include "platform/hardware/pulse/tap_connections.h"
#include "platform/hardware/pulse/tap_mix.h"
#include "platform/hardware/status_codes.h"
#include "platform/process/wall_clock.h"
#include "platform/process/write_readiness.h"

namespace {

using linux_objects::isDeviceID;
using linux_objects::tapFormat;

uint32_t propertySize(uint32_t selector, uint32_t scope, bool system, bool device, bool tap, bool aggregate) {
  using linux_objects::Kind;
  if (!system && !device && !tap && !aggregate) return 0;
  const Kind kind = system ? Kind::system : device ? Kind::device : tap ? Kind::tap : Kind::aggregate;
  return linux_objects::propertySize(selector, scope, kind);
}

// A sink the server no longer has cannot carry a capture.
OSStatus asDeviceStatus(OSStatus status) {
  return status == kAudioHardwareBadObjectError ? kAudioHardwareBadDeviceError : status;
}

}  // namespace

PulseHardware::PulseHardware(std::optional<std::string> server) : server_(std::move(server)) {
  inlineDelivery_ = [] { return writeWouldNotBlock(STDOUT_FILENO, kInlineWriteRoom); };
}

PulseHardware::~PulseHardware() {
  std::vector<Running> stopped;
  std::vector<std::unique_ptr<FreshDefaultQuery>> queries;
  {
    PulseMainLoop::Lock lock(loop_);
    for (auto& [id, aggregate] : aggregates_) {
      if (auto running = takeRunning(aggregate)) stopped.push_back(std::move(*running));
    }
    loop_.onSubscriptionEvent = nullptr;
    loop_.onContextLost = nullptr;
    if (freshCheck_ != nullptr) loop_.api()->time_free(freshCheck_);
    freshCheck_ = nullptr;
    queries.swap(freshQueries_);
  }
  // An answer under way takes the loop lock: the queries are cancelled without it.
  queries.clear();
  // Requests still in flight name this object; shutting the loop down cancels them before
  // the members they would touch go away.
  loop_.shutdown();
}

OSStatus PulseHardware::ensureConnected() {
  std::lock_guard<std::mutex> guard(connectMutex_);
  if (connectAttempted_) return connected_ ? kAudioHardwareNoError : kAudioHardwareNotRunningError;
  connectAttempted_ = true;
  loop_.onSubscriptionEvent = [this](pa_subscription_event_type_t type, uint32_t index) { onServerEvent(type, index); };
  loop_.onContextLost = [this] { onContextLost(); };
  if (!loop_.connect(server_, kConnectTimeout)) return kAudioHardwareNotRunningError;

  PulseMainLoop::Lock lock(loop_);
  // Live before any listener exists, so that no route event goes unseen.
  // Our own source outputs too: a stream the server unlinks from its source (PipeWire does
  // when its session manager goes) says so only through a change of its source output.
  // And the playback streams, which the taps follow, and the sources, whose volume a tap may
  // have to undo (see monitor_volume.h).
  auto mask = pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SERVER |
                                     PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT | PA_SUBSCRIPTION_MASK_SINK_INPUT |
                                     PA_SUBSCRIPTION_MASK_SOURCE);
  if (subscribe(loop_, mask) != kAudioHardwareNoError) return kAudioHardwareNotRunningError;
  std::string name, serverName;
  if (queryDefaultSinkName(loop_, &name, &serverName) == kAudioHardwareNoError) observedDefault_ = name;
  pulseAudioItself_ = serverName == "pulseaudio";
  connected_ = true;
  return kAudioHardwareNoError;
}

AudioObjectID PulseHardware::recordDevice(const SinkInfo& sink) {
  AudioObjectID id = kFirstDeviceID + sink.index;
  auto [entry, added] = devices_.try_emplace(id);
  if (added) {
    entry->second.sinkIndex = sink.index;
    entry->second.name = sink.name;
    entry->second.rate = sink.rate;
  }
  return id;
}

OSStatus PulseHardware::findDevice(AudioObjectID id, Device** device) {
  auto known = devices_.find(id);
  if (known == devices_.end()) {
    if (!isDeviceID(id)) return kAudioHardwareBadObjectError;
    SinkInfo sink;
    OSStatus status = querySinkByIndex(loop_, id - kFirstDeviceID, &sink);
    if (status != kAudioHardwareNoError) return status;
    known = devices_.find(recordDevice(sink));
  }
  *device = &known->second;
  return kAudioHardwareNoError;
}

OSStatus PulseHardware::getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address, uint32_t,
                                            const void*, uint32_t* outDataSize) {
  if (OSStatus status = ensureConnected(); status != kAudioHardwareNoError) return status;
  PulseMainLoop::Lock lock(loop_);
  bool system = object == kAudioObjectSystemObject;
  if (auto status = linux_objects::processPropertySize(object, address, playingProcesses(), outDataSize)) return *status;
  bool tap = taps_.count(object) != 0;
  bool aggregate = aggregates_.count(object) != 0;
  bool device = false;
  if (!system && !tap && !aggregate) {
    Device* found = nullptr;
    OSStatus status = findDevice(object, &found);
    if (status != kAudioHardwareNoError) return status;
    device = true;
  }
  uint32_t size = propertySize(address.mSelector, address.mScope, system, device, tap, aggregate);
  if (size == 0) return kAudioHardwareUnknownPropertyError;
  *outDataSize = size;
  return kAudioHardwareNoError;
}

OSStatus PulseHardware::getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                        uint32_t qualifierSize, const void* qualifier, uint32_t* ioDataSize,
                                        void* outData) {
  if (OSStatus status = ensureConnected(); status != kAudioHardwareNoError) return status;
  PulseMainLoop::Lock lock(loop_);
  const uint32_t selector = address.mSelector;
  bool system = object == kAudioObjectSystemObject;
  if (ioDataSize == nullptr || outData == nullptr) return kAudioHardwareBadPropertySizeError;
  if (auto status = linux_objects::readProcessProperty(object, address, qualifierSize, qualifier, ioDataSize, outData,
                                                       playingProcesses())) {
    return *status;
  }
  auto tap = taps_.find(object);
  auto aggregate = aggregates_.find(object);
  bool device = !system && tap == taps_.end() && aggregate == aggregates_.end();
  if (device && !isDeviceID(object)) return kAudioHardwareBadObjectError;
  uint32_t size = propertySize(selector, address.mScope, system, device, tap != taps_.end(),
                               aggregate != aggregates_.end());
  if (size == 0) return kAudioHardwareUnknownPropertyError;
  if (ioDataSize == nullptr || outData == nullptr || *ioDataSize < size) return kAudioHardwareBadPropertySizeError;

  if (system) {
    // The default sink, by name, and that sink's own record.
    std::string name;
    if (OSStatus status = queryDefaultSinkName(loop_, &name); status != kAudioHardwareNoError) return status;
    SinkInfo sink;
    if (OSStatus status = querySinkByName(loop_, name, &sink); status != kAudioHardwareNoError) return status;
    AudioObjectID id = recordDevice(sink);
    resolvedDefault_ = name;
    observedDefault_ = name;
    std::memcpy(outData, &id, sizeof id);
  } else if (tap != taps_.end()) {
    AudioStreamBasicDescription format = tapFormat(tap->second.rate);
    std::memcpy(outData, &format, sizeof format);
  } else if (aggregate != aggregates_.end()) {
    linux_objects::writeAggregateProperty(selector, aggregate->second.rate, outData);
  } else {
    SinkInfo sink;
    OSStatus status = querySinkByIndex(loop_, object - kFirstDeviceID, &sink);
    if (selector == kAudioDevicePropertyDeviceIsAlive) {
      if (status != kAudioHardwareNoError && status != kAudioHardwareBadObjectError) return status;
      uint32_t alive = status == kAudioHardwareNoError ? 1 : 0;
      std::memcpy(outData, &alive, sizeof alive);
    } else if (status != kAudioHardwareNoError) {
      return status;
    } else if (selector == kAudioDevicePropertyDeviceUID) {
      PlatformStringRef uid = platformStringCreate(sink.name);
      std::memcpy(outData, &uid, sizeof uid);
    } else {
      double rate = sink.rate;
      std::memcpy(outData, &rate, sizeof rate);
    }
  }
  *ioDataSize = size;
  return kAudioHardwareNoError;
}

OSStatus PulseHardware::addPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                            DispatchQueue& queue, PropertyListenerBlock listener) {
  if (OSStatus status = ensureConnected(); status != kAudioHardwareNoError) return status;
  PulseMainLoop::Lock lock(loop_);
  const uint32_t selector = address.mSelector;
  using linux_objects::Kind;
  const Kind kind = object == kAudioObjectSystemObject ? Kind::system
                    : taps_.count(object) != 0         ? Kind::tap
                    : aggregates_.count(object) != 0   ? Kind::aggregate
                                                       : Kind::device;
  if (OSStatus status = linux_objects::watchable(object, selector, kind); status != kAudioHardwareNoError) {
    return status;
  }
  bool happened = false;  // the event came before its watch
  if (kind == Kind::system) {
    happened = !resolvedDefault_.empty() && observedDefault_ != resolvedDefault_;
  } else if (kind == Kind::device) {
    Device* device = nullptr;
    if (OSStatus status = findDevice(object, &device); status != kAudioHardwareNoError) return status;
    const bool gone = device->gone || device->streamLost || contextLost_ || !loop_.contextGood();
    happened = selector == kAudioDevicePropertyDeviceIsAlive ? gone : device->rateChanged;
  }
  if (happened) PropertyListeners::post(queue, listener, address);
  listeners_.add(object, address, queue, std::move(listener));
  return kAudioHardwareNoError;
}

OSStatus PulseHardware::createProcessTap(const TapDescription& description, AudioObjectID* outTapID) {
  if (OSStatus status = ensureConnected(); status != kAudioHardwareNoError) return status;
  // Mono, and left audible: the taps only listen.
  if (!description.mono || description.muteBehavior != 0) return kAudioHardwareIllegalOperationError;
  linux_objects::TapProcesses processes;
  if (OSStatus status = linux_objects::tapProcesses(description, &processes); status != kAudioHardwareNoError) {
    return status;
  }
  PulseMainLoop::Lock lock(loop_);
  std::string name = resolvedDefault_;
  if (name.empty()) {
    if (OSStatus status = queryDefaultSinkName(loop_, &name); status != kAudioHardwareNoError) return status;
  }
  SinkInfo sink;
  if (OSStatus status = querySinkByName(loop_, name, &sink); status != kAudioHardwareNoError) {
    return asDeviceStatus(status);
  }
  AudioObjectID id = nextTap_++;
  taps_[id] = Tap{recordDevice(sink), sink.name, sink.rate, description.uuid, std::move(processes)};
  *outTapID = id;
  return kAudioHardwareNoError;
}

OSStatus PulseHardware::destroyProcessTap(AudioObjectID tapID) {
  PulseMainLoop::Lock lock(loop_);
  return taps_.erase(tapID) != 0 ? kAudioHardwareNoError : kAudioHardwareBadObjectError;
}

OSStatus PulseHardware::createAggregateDevice(const AggregateDeviceDescription& description,
                                              AudioObjectID* outDeviceID) {
  if (OSStatus status = ensureConnected(); status != kAudioHardwareNoError) return status;
  PulseMainLoop::Lock lock(loop_);
  // Exactly one of our taps, and its sink as the main sub-device.
  if (description.taps.size() != 1) return kAudioHardwareBadDeviceError;
  const Tap* tap = nullptr;
  AudioObjectID tapID = 0;
  for (const auto& [id, candidate] : taps_) {
    if (candidate.uuid.text() == description.taps[0].uid) {
      tap = &candidate;
      tapID = id;
    }
  }
  if (tap == nullptr || description.master != tap->sinkName) return kAudioHardwareBadDeviceError;
  SinkInfo sink;
  if (OSStatus status = querySinkByName(loop_, description.master, &sink); status != kAudioHardwareNoError) {
    return asDeviceStatus(status);
  }
  AudioObjectID id = nextAggregate_++;
  Aggregate& aggregate = aggregates_[id];
  aggregate.tap = tapID;
  aggregate.device = tap->device;
  aggregate.sinkName = tap->sinkName;
  aggregate.rate = tap->rate;  // the stream records in the tap's format
  aggregate.processes = tap->processes;
  *outDeviceID = id;
  return kAudioHardwareNoError;
}

std::optional<PulseHardware::Running> PulseHardware::takeRunning(Aggregate& aggregate) {
  if (!aggregate.running) return std::nullopt;
  Running running = std::move(*aggregate.running);
  aggregate.running.reset();
  return stopRunning(std::move(running));
}

PulseHardware::Running PulseHardware::stopRunning(Running running) {
  running.mix->stopKeepingNotices();  // the taps end after the monitor
  running.fragments->stop();
  running.stream->disconnect();
  running.apps->stop();
  running.connections->close();
  return running;
}

OSStatus PulseHardware::destroyAggregateDevice(AudioObjectID deviceID) {
  std::optional<Aggregate> destroyed;  // freed after the lock is let go
  PulseMainLoop::Lock lock(loop_);
  auto aggregate = aggregates_.find(deviceID);
  if (aggregate == aggregates_.end()) return kAudioHardwareBadObjectError;
  takeRunning(aggregate->second);
  destroyed = std::move(aggregate->second);
  aggregates_.erase(aggregate);
  return kAudioHardwareNoError;
}

OSStatus PulseHardware::createIOProcIDWithBlock(AudioDeviceIOProcID* outProcID, AudioObjectID device,
                                                DispatchQueue& queue, IOBlock block) {
  PulseMainLoop::Lock lock(loop_);
  auto aggregate = aggregates_.find(device);
  if (aggregate == aggregates_.end()) return kAudioHardwareBadObjectError;
  if (!block) return kAudioHardwareIllegalOperationError;
  AudioDeviceIOProcID id = nextProc_++;
  aggregate->second.procs[id] = IOProc{std::make_shared<const IOBlock>(std::move(block)), &queue};
  *outProcID = id;
  return kAudioHardwareNoError;
}

OSStatus PulseHardware::destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID) {
  std::optional<Running> stopped;
  std::optional<IOProc> destroyed;  // the block may hold much; it goes after the lock
  PulseMainLoop::Lock lock(loop_);
  auto aggregate = aggregates_.find(device);
  if (aggregate == aggregates_.end()) return kAudioHardwareBadObjectError;
  auto proc = aggregate->second.procs.find(procID);
  if (proc == aggregate->second.procs.end()) return kAudioHardwareBadObjectError;
  if (aggregate->second.running && aggregate->second.running->proc == procID) stopped = takeRunning(aggregate->second);
  destroyed = std::move(proc->second);
  aggregate->second.procs.erase(proc);
  return kAudioHardwareNoError;
}

OSStatus PulseHardware::deviceStart(AudioObjectID device, AudioDeviceIOProcID procID) {
  if (OSStatus status = ensureConnected(); status != kAudioHardwareNoError) return status;
  PulseMainLoop::Lock lock(loop_);
  // The two waits below let the loop lock go, and a stop on another thread (a reader that
  // went away) may destroy the aggregate meanwhile: it is looked up again after each one.
  auto startable = [&]() -> std::pair<Aggregate*, OSStatus> {
    auto found = aggregates_.find(device);
    if (found == aggregates_.end()) return {nullptr, kAudioHardwareBadObjectError};
    if (found->second.procs.count(procID) == 0) return {nullptr, kAudioHardwareBadObjectError};
    if (found->second.running) return {nullptr, kAudioHardwareIllegalOperationError};
    return {&found->second, kAudioHardwareNoError};
  };
  auto [aggregate, checked] = startable();
  if (aggregate == nullptr) return checked;
  const std::string sinkName = aggregate->sinkName;
  const uint32_t rate = aggregate->rate;
  const Processes processes = aggregate->processes;
  SinkInfo sink;
  if (OSStatus status = querySinkByName(loop_, sinkName, &sink); status != kAudioHardwareNoError) {
    return asDeviceStatus(status);
  }
  std::tie(aggregate, checked) = startable();
  if (aggregate == nullptr) return checked;
  const IOProc& proc = aggregate->procs.at(procID);

  auto fragments = std::make_shared<FragmentQueue>(*proc.queue, proc.block, RecordStream::kBytesPerFrame,
                                                   size_t(rate * kBacklogSeconds), size_t(rate / 10),
                                                   size_t(rate) * kInlineMilliseconds / 1000);
  // The monitor keeps time; the apps' taps make the sound (see tap_mix.h).
  auto mix = std::make_shared<TapMix>(fragments, size_t(rate * kMixSeconds), size_t(rate) * kMixDelayMilliseconds / 1000,
                                      size_t(rate * kMaxMixWaitSeconds));
  RecordStream::Role clockRole;
  if (pulseAudioItself_) clockRole.fragmentMilliseconds = kPulseAudioFragmentMilliseconds;
  auto stream = std::make_unique<RecordStream>(loop_, mix->clock(), fragments, [this, device] { onStreamLost(device); },
                                               clockRole);
  // A fragment is delivered on the loop thread itself, once the stream's callbacks are done,
  // when the capture queue is idle and standard output (where the block writes) takes the
  // write at once: one thread wakes for a fragment instead of two. Otherwise, and for any
  // backlog, the capture queue delivers, so that a stalled reader never holds up the loop. Deliveries start only
  // from the stream's own pushes, so the stream outlives every call of the hand-off.
  auto handOff = [stream = stream.get(), allowed = inlineDelivery_](std::shared_ptr<FragmentQueue> queue) {
    if (allowed && !allowed()) return queue->deliverOnQueue();
    stream->deliverSoon();
  };
  fragments->setHandOff(std::move(handOff));
  // The sink's own monitor, by name: never a default source, which could be a microphone.
  pa_sample_spec spec = sink.spec;
  spec.rate = rate;
  OSStatus status = stream->connect(sink.monitorSource, spec, sink.channelMap, kRequestTimeout);
  std::tie(aggregate, checked) = startable();
  if (status == kAudioHardwareNoError && aggregate == nullptr) status = checked;
  if (status != kAudioHardwareNoError) {
    fragments->stop();
    return status;
  }
  if (pulseAudioItself_) {
    // On PulseAudio each tap is the sink's own rendering, frame for frame with the monitor: while
    // one delivers, the taps keep time and the monitor rests, so that one stream, not two,
    // wakes both sides for every fragment. The stall backstop then watches the timeline.
    auto movedOn = [weak = std::weak_ptr<TapMix>(mix), seen = uint64_t(0)]() mutable {
      const std::shared_ptr<TapMix> kept = weak.lock();
      if (!kept || kept->clockFrames() == seen) return false;
      seen = kept->clockFrames();
      return true;
    };
    mix->letTapsKeepTime([monitor = stream.get(), movedOn](bool keeping) {
      if (keeping) return monitor->rest(movedOn);
      monitor->resume();
    });
  }
  auto wanted = [processes](const StreamOwner& owner) { return processes->wants(owner); };
  // The apps' taps on connections of their own (see tap_connections.h).
  auto connections = std::make_unique<TapConnections>(loop_);
  connections->open(server_, pulseAudioItself_ ? 0 : TapConnections::kConnections, kConnectTimeout);
  AppTaps::Sink tapped{sink.index, sink.monitorSource, spec, sink.channelMap, pulseAudioItself_,
                       clockRole.fragmentMilliseconds};
  auto apps = std::make_unique<AppTaps>(loop_, *connections, mix, std::move(tapped), stream->origin(), std::move(wanted));
  apps->start();
  aggregate->running =
      Running{procID, std::move(fragments), std::move(mix), std::move(stream), std::move(connections), std::move(apps)};
  return kAudioHardwareNoError;
}

OSStatus PulseHardware::deviceStop(AudioObjectID device, AudioDeviceIOProcID procID) {
  const uint64_t requested = monotonicNanoseconds();
  std::optional<Running> stopped;  // freed after the lock is let go
  PulseMainLoop::Lock lock(loop_);
  auto aggregate = aggregates_.find(device);
  if (aggregate == aggregates_.end()) return kAudioHardwareBadObjectError;
  auto proc = aggregate->second.procs.find(procID);
  if (proc == aggregate->second.procs.end()) return kAudioHardwareBadObjectError;
  if (!aggregate->second.running || aggregate->second.running->proc != procID) return kAudioHardwareNoError;
  // Out of the aggregate, so that nothing else can stop it while its last moments are brought
  // in; a stop made from the block's own queue, or from the loop thread, does not wait for them
  // (its reader has gone, or it would wait for itself).
  Running running = std::move(*aggregate->second.running);
  aggregate->second.running.reset();
  if (!proc->second.queue->isCurrent() && !loop_.inLoopThread()) drain(running, requested);
  stopped = stopRunning(std::move(running));
  return kAudioHardwareNoError;
}

void PulseHardware::drain(Running& running, uint64_t requested) {
  // A backlog means the reader is behind, or has stopped: what is still to come would only
  // wait behind it, and the stop must not.
  const double rate = running.stream->rate();
  if (running.fragments->waitingFrames() > size_t(rate * kDrainSeconds)) return;
  // The frame of the timeline that played at the request: the mix waits for the clock and
  // every tap to bring it. A clock that has stopped (the output went away) stops short of it,
  // and the taps may still bring what played after its last frame: then the mix goes out as
  // far as they have brought it.
  const double sinceOrigin = double(requested / 1000) - double(running.stream->origin());
  const uint64_t due = sinceOrigin > 0 ? uint64_t(sinceOrigin * rate / 1e6) : 0;
  running.mix->setOnProgress([this] { loop_.signal(); });
  loop_.waitUntil([&] { return running.mix->broughtUpTo(due, !running.stream->running()); }, kDrainWait);
  running.mix->setOnProgress(nullptr);
  running.mix->flush(due);
  running.fragments->deliverOnQueue();
  // The capture queue writes it. The lock is let go meanwhile: the loop thread takes it for
  // every callback and must not be held up, and nothing here needs it until the teardown.
  PulseMainLoop::Unlock unlock(loop_);
  running.fragments->waitUntilDelivered(kDrainWait);
}

linux_objects::PlayingProcesses PulseHardware::playingProcesses() {
  return [this](std::vector<int32_t>* pids) { return queryPlayingProcesses(loop_, pids); };
}

void PulseHardware::setInlineDelivery(std::function<bool()> allowed) {
  PulseMainLoop::Lock lock(loop_);
  inlineDelivery_ = std::move(allowed);
}

uint32_t PulseHardware::recordStreamIndex(AudioObjectID aggregate) {
  PulseMainLoop::Lock lock(loop_);
  auto found = aggregates_.find(aggregate);
  if (found == aggregates_.end() || !found->second.running) return PA_INVALID_INDEX;
  return found->second.running->stream->index();
}

std::vector<uint32_t> PulseHardware::tappedSinkInputs(AudioObjectID aggregate) {
  PulseMainLoop::Lock lock(loop_);
  auto found = aggregates_.find(aggregate);
  if (found == aggregates_.end() || !found->second.running) return {};
  return found->second.running->apps->tapped();
}

uint64_t PulseHardware::droppedFrames(AudioObjectID aggregate) {
  PulseMainLoop::Lock lock(loop_);
  auto found = aggregates_.find(aggregate);
  if (found == aggregates_.end() || !found->second.running) return 0;
  return found->second.running->fragments->droppedFrames();
}

// Route events, on the loop thread with the lock held: ask, and compare when the answer comes.
void PulseHardware::onServerEvent(pa_subscription_event_type_t type, uint32_t index) {
  const unsigned facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  const unsigned kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  pa_context* context = loop_.context();
  if (facility == PA_SUBSCRIPTION_EVENT_SERVER && kind == PA_SUBSCRIPTION_EVENT_CHANGE) {
    if (pa_operation* operation = pa_context_get_server_info(context, &PulseHardware::serverInfoEvent, this)) {
      pa_operation_unref(operation);
    }
    return;
  }
  if (facility == PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT) {
    if (kind == PA_SUBSCRIPTION_EVENT_CHANGE && runningStream(index) != nullptr) {
      if (pa_operation* operation =
              pa_context_get_source_output_info(context, index, &PulseHardware::sourceOutputInfoEvent, this)) {
        pa_operation_unref(operation);
      }
    }
    return;
  }
  if (facility == PA_SUBSCRIPTION_EVENT_SOURCE) {
    if (kind != PA_SUBSCRIPTION_EVENT_CHANGE) return;
    for (auto& [id, aggregate] : aggregates_) {
      if (aggregate.running) aggregate.running->apps->onSourceEvent(index);
    }
    return;
  }
  if (facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT) {
    for (auto& [id, aggregate] : aggregates_) {
      if (aggregate.running) aggregate.running->apps->onSinkInputEvent(pa_subscription_event_type_t(kind), index);
    }
    return;
  }
  if (facility != PA_SUBSCRIPTION_EVENT_SINK) return;
  // An app may have moved between sinks without an event of its own (see app_taps.h).
  for (auto& [id, aggregate] : aggregates_) {
    if (aggregate.running) aggregate.running->apps->recheck();
  }
  if (kind == PA_SUBSCRIPTION_EVENT_NEW) return scheduleFreshChecks();
  const AudioObjectID id = kFirstDeviceID + index;
  auto device = devices_.find(id);
  if (device == devices_.end()) return;
  if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
    if (!device->second.gone) {
      device->second.gone = true;
      listeners_.notify(id, kAudioDevicePropertyDeviceIsAlive);
    }
  } else if (kind == PA_SUBSCRIPTION_EVENT_CHANGE) {
    if (pa_operation* operation =
            pa_context_get_sink_info_by_index(context, index, &PulseHardware::sinkInfoEvent, this)) {
      pa_operation_unref(operation);
    }
  }
}

void PulseHardware::onDefaultSinkSeen(const std::string& name) {
  if (name == observedDefault_) return;
  observedDefault_ = name;
  listeners_.notify(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice);
}

void PulseHardware::scheduleFreshChecks() {
  freshChecksLeft_ = kFreshChecks;
  const pa_usec_t when = pa_rtclock_now() + kFreshCheckMilliseconds * PA_USEC_PER_MSEC;
  if (freshCheck_ == nullptr) {
    freshCheck_ = pa_context_rttime_new(loop_.context(), when, &PulseHardware::freshCheckEvent, this);
  } else {
    pa_context_rttime_restart(loop_.context(), freshCheck_, when);
  }
}

void PulseHardware::freshCheckEvent(pa_mainloop_api*, pa_time_event* event, const struct timeval*, void* self) {
  auto* hardware = static_cast<PulseHardware*>(self);
  auto& queries = hardware->freshQueries_;
  std::erase_if(queries, [](const std::unique_ptr<FreshDefaultQuery>& query) { return query->done(); });
  queries.push_back(std::make_unique<FreshDefaultQuery>(hardware->server_, kConnectTimeout,
                                                       [hardware](const std::string& name) {
                                                         PulseMainLoop::Lock lock(hardware->loop_);
                                                         hardware->onDefaultSinkSeen(name);
                                                       }));
  if (--hardware->freshChecksLeft_ > 0) {
    pa_context_rttime_restart(hardware->loop_.context(), event,
                              pa_rtclock_now() + kFreshCheckMilliseconds * PA_USEC_PER_MSEC);
  }
}

void PulseHardware::onSinkSeen(const SinkInfo& sink) {
  const AudioObjectID id = kFirstDeviceID + sink.index;
  auto device = devices_.find(id);
  if (device == devices_.end() || device->second.rate == sink.rate) return;
  device->second.rate = sink.rate;
  device->second.rateChanged = true;
  listeners_.notify(id, kAudioDevicePropertyNominalSampleRate);
}

void PulseHardware::onContextLost() {
  if (contextLost_) return;
  contextLost_ = true;
  for (const auto& [id, device] : devices_) listeners_.notify(id, kAudioDevicePropertyDeviceIsAlive);
}

void PulseHardware::onStreamLost(AudioObjectID aggregate) {
  auto found = aggregates_.find(aggregate);
  if (found == aggregates_.end()) return;
  auto device = devices_.find(found->second.device);
  if (device == devices_.end() || device->second.streamLost) return;
  device->second.streamLost = true;
  listeners_.notify(device->first, kAudioDevicePropertyDeviceIsAlive);
}

RecordStream* PulseHardware::runningStream(uint32_t index) {
  if (index == PA_INVALID_INDEX) return nullptr;
  for (auto& [id, aggregate] : aggregates_) {
    if (aggregate.running && aggregate.running->stream->index() == index) return aggregate.running->stream.get();
  }
  return nullptr;
}

void PulseHardware::sourceOutputInfoEvent(pa_context*, const pa_source_output_info* info, int, void* self) {
  // Linked to no source: nothing will ever be recorded again.
  if (info == nullptr || info->source != PA_INVALID_INDEX) return;
  if (RecordStream* stream = static_cast<PulseHardware*>(self)->runningStream(info->index)) stream->unlinked();
}

void PulseHardware::serverInfoEvent(pa_context*, const pa_server_info* info, void* self) {
  if (info == nullptr) return;
  static_cast<PulseHardware*>(self)->onDefaultSinkSeen(info->default_sink_name != nullptr ? info->default_sink_name
                                                                                          : "");
}

void PulseHardware::sinkInfoEvent(pa_context*, const pa_sink_info* info, int, void* self) {
  if (info != nullptr) static_cast<PulseHardware*>(self)->onSinkSeen(sinkInfoFrom(*info));
}
