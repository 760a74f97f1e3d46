#include "platform/hardware/pipewire/pipewire_hardware.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <utility>

#include "platform/dispatch/dispatch_queue.h"
#include "platform/hardware/fragment_queue.h"
#include "platform/hardware/pipewire/app_links.h"
#include "platform/hardware/pipewire/capture_node.h"
#include "platform/hardware/pipewire/graph.h"
#include "platform/hardware/pipewire/output_pacer.h"
#include "platform/hardware/platform_string.h"
#include "platform/hardware/status_codes.h"
#include "platform/process/write_readiness.h"

using namespace linux_objects;

namespace {

constexpr uint32_t kBytesPerFrame = 4;  // what is handed on: float32, one channel

}  // namespace

PipeWireHardware::PipeWireHardware() = default;

PipeWireHardware::~PipeWireHardware() {
  std::vector<Running> stopped;
  {
    PipeWireLoop::Lock lock(loop_);
    for (auto& [id, aggregate] : aggregates_) {
      // Running captures are taken apart before the graph, because their AppLinks refer to it.
      if (auto running = takeRunning(aggregate)) stopped.push_back(std::move(*running));
    }
    stopped.clear();
    // The graph destroys its proxies here, so it has to go while the loop is still connected and
    // the lock is held.
    graph_.reset();
    // The callback captures this, so it is taken away before the shutdown below.
    loop_.onLost = nullptr;
  }
  loop_.shutdown();
}

OSStatus PipeWireHardware::ensureConnected() {
  std::lock_guard<std::mutex> guard(connectMutex_);
  // The first attempt decides for the life of the object: after a failure every later call returns
  // not running without trying again. Callers that arrive during the attempt wait on the mutex for
  // its result.
  if (connectAttempted_) return connected_ ? kAudioHardwareNoError : kAudioHardwareNotRunningError;
  connectAttempted_ = true;
  loop_.onLost = [this] { onLost(); };
  if (!loop_.connect(kConnectTimeout)) return kAudioHardwareNotRunningError;
  PipeWireLoop::Lock lock(loop_);
  graph_ = std::make_unique<Graph>(loop_);
  // Set before start(), so events that come while it waits already go through onGraphChange().
  graph_->onChange = [this] { onGraphChange(); };
  if (!graph_->start(kConnectTimeout)) return kAudioHardwareNotRunningError;
  // What the default is now becomes the baseline; only a different name later counts as a change.
  observedDefault_ = graph_->defaultOutput();
  connected_ = true;
  return kAudioHardwareNoError;
}

// A device gets its entry the first time it is asked for, and onGraphChange() watches only devices
// with an entry. A known device is found even after its node has gone, so its state can still be
// asked and listened to.
OSStatus PipeWireHardware::findDevice(AudioObjectID id, Device** device) {
  auto known = devices_.find(id);
  if (known == devices_.end()) {
    if (!isDeviceID(id)) return kAudioHardwareBadObjectError;
    const Graph::Node* node = graph_->node(id - kFirstDeviceID);
    if (node == nullptr || node->mediaClass != "Audio/Sink") return kAudioHardwareBadObjectError;
    known = devices_.emplace(id, Device{id - kFirstDeviceID, node->name, node->rate}).first;
  }
  *device = &known->second;
  return kAudioHardwareNoError;
}

OSStatus PipeWireHardware::getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                               uint32_t, const void*, uint32_t* outDataSize) {
  if (OSStatus status = ensureConnected(); status != kAudioHardwareNoError) return status;
  PipeWireLoop::Lock lock(loop_);
  // Process properties are tried first; no value means the selector is not one of those and the
  // object is looked up below.
  if (auto status = processPropertySize(object, address, playingProcesses(), outDataSize)) return *status;
  Kind kind = Kind::system;
  if (object == kAudioObjectSystemObject) {
    kind = Kind::system;
  } else if (taps_.count(object) != 0) {
    kind = Kind::tap;
  } else if (aggregates_.count(object) != 0) {
    kind = Kind::aggregate;
  } else {
    Device* found = nullptr;
    if (OSStatus status = findDevice(object, &found); status != kAudioHardwareNoError) return status;
    kind = Kind::device;
  }
  const uint32_t size = propertySize(address.mSelector, address.mScope, kind);
  // A size of 0 says that this kind of object does not have the property.
  if (size == 0) return kAudioHardwareUnknownPropertyError;
  *outDataSize = size;
  return kAudioHardwareNoError;
}

OSStatus PipeWireHardware::getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                           uint32_t qualifierSize, const void* qualifier, uint32_t* ioDataSize,
                                           void* outData) {
  if (OSStatus status = ensureConnected(); status != kAudioHardwareNoError) return status;
  PipeWireLoop::Lock lock(loop_);
  const uint32_t selector = address.mSelector;
  const bool system = object == kAudioObjectSystemObject;
  if (ioDataSize == nullptr || outData == nullptr) return kAudioHardwareBadPropertySizeError;
  if (auto status =
          readProcessProperty(object, address, qualifierSize, qualifier, ioDataSize, outData, playingProcesses())) {
    return *status;
  }
  auto tap = taps_.find(object);
  auto aggregate = aggregates_.find(object);
  const bool device = !system && tap == taps_.end() && aggregate == aggregates_.end();
  // What is neither the system object, a tap nor an aggregate has to carry a device ID; only then
  // may kFirstDeviceID be subtracted from it below.
  if (device && !isDeviceID(object)) return kAudioHardwareBadObjectError;
  const Kind kind = system                          ? Kind::system
                    : tap != taps_.end()             ? Kind::tap
                    : aggregate != aggregates_.end() ? Kind::aggregate
                                                     : Kind::device;
  const uint32_t size = propertySize(selector, address.mScope, kind);
  if (size == 0) return kAudioHardwareUnknownPropertyError;
  // A larger buffer is accepted, and the size actually written is reported at the end; a smaller
  // one is left untouched.
  if (*ioDataSize < size) return kAudioHardwareBadPropertySizeError;

  if (system) {
    if (!loop_.good()) return kAudioHardwareNotRunningError;
    const std::string name = graph_->defaultOutput();
    auto node = graph_->outputNamed(name);
    if (!node) return kAudioHardwareBadObjectError;
    const AudioObjectID id = kFirstDeviceID + *node;
    Device* found = nullptr;
    if (OSStatus status = findDevice(id, &found); status != kAudioHardwareNoError) return status;
    // Remembers which default the caller was told. createProcessTap() uses that output, and
    // addPropertyListener() compares against it to find a change that came before the watch.
    resolvedDefault_ = name;
    observedDefault_ = name;
    std::memcpy(outData, &id, sizeof id);
  } else if (tap != taps_.end()) {
    const AudioStreamBasicDescription format = tapFormat(tap->second.rate);
    std::memcpy(outData, &format, sizeof format);
  } else if (aggregate != aggregates_.end()) {
    writeAggregateProperty(selector, aggregate->second.rate, outData);
  } else {
    // With the loop down no node is looked up, so the question whether the device is alive is
    // answered with 0, while the other properties return an error.
    const Graph::Node* node = loop_.good() ? graph_->node(object - kFirstDeviceID) : nullptr;
    const bool exists = node != nullptr && node->mediaClass == "Audio/Sink";
    if (selector == kAudioDevicePropertyDeviceIsAlive) {
      const uint32_t alive = exists ? 1 : 0;
      std::memcpy(outData, &alive, sizeof alive);
    } else if (!exists) {
      return loop_.good() ? kAudioHardwareBadObjectError : kAudioHardwareNotRunningError;
    } else if (selector == kAudioDevicePropertyDeviceUID) {
      // An output's UID is its node name, the same string createAggregateDevice() expects as
      // master. The reference is copied out and not released here.
      PlatformStringRef uid = platformStringCreate(node->name);
      std::memcpy(outData, &uid, sizeof uid);
    } else {
      // The property is a 64-bit float, so the integer rate is converted before its bytes are
      // copied.
      const double rate = node->rate;
      std::memcpy(outData, &rate, sizeof rate);
    }
  }
  *ioDataSize = size;
  return kAudioHardwareNoError;
}

OSStatus PipeWireHardware::addPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                               DispatchQueue& queue, PropertyListenerBlock listener) {
  if (OSStatus status = ensureConnected(); status != kAudioHardwareNoError) return status;
  PipeWireLoop::Lock lock(loop_);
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
    // If "a" was handed out as the default and the graph moved to "b" before this call, the names
    // differ and the listener is told at once. Nothing is posted if the default was never read.
    happened = !resolvedDefault_.empty() && observedDefault_ != resolvedDefault_;
  } else if (kind == Kind::device) {
    Device* device = nullptr;
    if (OSStatus status = findDevice(object, &device); status != kAudioHardwareNoError) return status;
    // These conditions last once they are set, so a listener added long after the loss still hears
    // of it.
    const bool gone = device->gone || device->streamLost || lost_ || !loop_.good() || graph_->sessionManagerGone();
    happened = selector == kAudioDevicePropertyDeviceIsAlive ? gone : device->rateChanged;
  }
  // Posting comes before the move below, which empties the listener. The lock is held across the
  // check and the add, so no graph event can slip in between and be missed.
  if (happened) PropertyListeners::post(queue, listener, address);
  listeners_.add(object, address, queue, std::move(listener));
  return kAudioHardwareNoError;
}

OSStatus PipeWireHardware::createProcessTap(const TapDescription& description, AudioObjectID* outTapID) {
  if (OSStatus status = ensureConnected(); status != kAudioHardwareNoError) return status;
  // Only a mono tap that leaves the apps audible is supported.
  if (!description.mono || description.muteBehavior != 0) return kAudioHardwareIllegalOperationError;
  TapProcesses processes;
  if (OSStatus status = tapProcesses(description, &processes); status != kAudioHardwareNoError) return status;
  PipeWireLoop::Lock lock(loop_);
  // The output the caller was last told about is preferred, so a default that has moved since does
  // not put the tap on another device than the caller expects.
  const std::string name = resolvedDefault_.empty() ? graph_->defaultOutput() : resolvedDefault_;
  auto node = graph_->outputNamed(name);
  if (!node) return kAudioHardwareBadDeviceError;
  Device* device = nullptr;
  if (OSStatus status = findDevice(kFirstDeviceID + *node, &device); status != kAudioHardwareNoError) return status;
  const AudioObjectID id = nextTap_++;
  // The rate is fixed in the tap from here on; a later change of the output's rate is announced to
  // listeners but does not alter the tap. The node lookup cannot fail, as outputNamed() found it
  // under the same lock.
  taps_[id] = Tap{kFirstDeviceID + *node, graph_->node(*node)->rate, description.uuid, std::move(processes)};
  *outTapID = id;
  return kAudioHardwareNoError;
}

OSStatus PipeWireHardware::destroyProcessTap(AudioObjectID tapID) {
  if (CaptureNode::inCycle()) return kAudioHardwareIllegalOperationError;  // see deliverInCycle
  PipeWireLoop::Lock lock(loop_);
  return taps_.erase(tapID) != 0 ? kAudioHardwareNoError : kAudioHardwareBadObjectError;
}

OSStatus PipeWireHardware::createAggregateDevice(const AggregateDeviceDescription& description,
                                                 AudioObjectID* outDeviceID) {
  if (OSStatus status = ensureConnected(); status != kAudioHardwareNoError) return status;
  PipeWireLoop::Lock lock(loop_);
  // Exactly one tap is accepted, and it is matched by the text of its uuid and not by its object
  // ID.
  if (description.taps.size() != 1) return kAudioHardwareBadDeviceError;
  const Tap* tap = nullptr;
  for (const auto& [id, candidate] : taps_) {
    if (candidate.uuid.text() == description.taps[0].uid) tap = &candidate;
  }
  if (tap == nullptr) return kAudioHardwareBadDeviceError;
  const Graph::Node* node = graph_->node(tap->device - kFirstDeviceID);
  if (node == nullptr || node->mediaClass != "Audio/Sink") return kAudioHardwareBadDeviceError;
  // The master has to be the output the tap was made on, and that output must still be in the
  // graph.
  if (description.master != node->name) return kAudioHardwareBadDeviceError;
  const AudioObjectID id = nextAggregate_++;
  Aggregate& aggregate = aggregates_[id];
  aggregate.device = tap->device;
  aggregate.rate = tap->rate;
  aggregate.processes = tap->processes;
  *outDeviceID = id;
  return kAudioHardwareNoError;
}

std::optional<PipeWireHardware::Running> PipeWireHardware::takeRunning(Aggregate& aggregate) {
  if (!aggregate.running) return std::nullopt;
  Running running = std::move(*aggregate.running);
  aggregate.running.reset();
  running.fragments->stop();
  // Lock held: the links and the node go now, and no audio callback runs after this.
  running.links.reset();
  running.pacer.reset();
  running.node.reset();
  return running;
}

OSStatus PipeWireHardware::destroyAggregateDevice(AudioObjectID deviceID) {
  if (CaptureNode::inCycle()) return kAudioHardwareIllegalOperationError;  // see deliverInCycle
  std::optional<Aggregate> destroyed;  // freed after the lock is let go
  PipeWireLoop::Lock lock(loop_);
  auto aggregate = aggregates_.find(deviceID);
  if (aggregate == aggregates_.end()) return kAudioHardwareBadObjectError;
  takeRunning(aggregate->second);
  destroyed = std::move(aggregate->second);
  aggregates_.erase(aggregate);
  return kAudioHardwareNoError;
}

OSStatus PipeWireHardware::createIOProcIDWithBlock(AudioDeviceIOProcID* outProcID, AudioObjectID device,
                                                   DispatchQueue& queue, IOBlock block) {
  PipeWireLoop::Lock lock(loop_);
  auto aggregate = aggregates_.find(device);
  if (aggregate == aggregates_.end()) return kAudioHardwareBadObjectError;
  if (!block) return kAudioHardwareIllegalOperationError;
  const AudioDeviceIOProcID id = nextProc_++;
  // Only the queue's address is stored, so the queue must live as long as the proc. The block is
  // shared, so a fragment queue can keep it after the proc is erased.
  aggregate->second.procs[id] = IOProc{std::make_shared<const IOBlock>(std::move(block)), &queue};
  *outProcID = id;
  return kAudioHardwareNoError;
}

OSStatus PipeWireHardware::destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID) {
  if (CaptureNode::inCycle()) return kAudioHardwareIllegalOperationError;  // see deliverInCycle
  std::optional<Running> stopped;
  std::optional<IOProc> destroyed;
  PipeWireLoop::Lock lock(loop_);
  auto aggregate = aggregates_.find(device);
  if (aggregate == aggregates_.end()) return kAudioHardwareBadObjectError;
  auto proc = aggregate->second.procs.find(procID);
  if (proc == aggregate->second.procs.end()) return kAudioHardwareBadObjectError;
  if (aggregate->second.running && aggregate->second.running->proc == procID) stopped = takeRunning(aggregate->second);
  destroyed = std::move(proc->second);
  aggregate->second.procs.erase(proc);
  return kAudioHardwareNoError;
}

void PipeWireHardware::deliverInCycle(std::shared_ptr<FragmentQueue> fragments) {
  if (!CaptureNode::inCycle() || !writeWouldNotBlock(STDOUT_FILENO, kInlineWriteRoom)) return fragments->deliverOnQueue();
  fragments->deliverHere();
}

OSStatus PipeWireHardware::deviceStart(AudioObjectID device, AudioDeviceIOProcID procID) {
  if (OSStatus status = ensureConnected(); status != kAudioHardwareNoError) return status;
  PipeWireLoop::Lock lock(loop_);
  auto found = aggregates_.find(device);
  if (found == aggregates_.end()) return kAudioHardwareBadObjectError;
  Aggregate& aggregate = found->second;
  auto proc = aggregate.procs.find(procID);
  if (proc == aggregate.procs.end()) return kAudioHardwareBadObjectError;
  if (aggregate.running) return kAudioHardwareIllegalOperationError;
  if (!loop_.good()) return kAudioHardwareNotRunningError;
  const uint32_t output = aggregate.device - kFirstDeviceID;
  const Graph::Node* node = graph_->node(output);
  if (node == nullptr) return kAudioHardwareBadDeviceError;
  const uint32_t outputChannels = CaptureNode::channelCount(node->positions);  // the waits below let it change

  const uint32_t rate = aggregate.rate;
  auto fragments = std::make_shared<FragmentQueue>(*proc->second.queue, proc->second.block, kBytesPerFrame,
                                                   size_t(rate * kBacklogSeconds), size_t(rate / 10),
                                                   size_t(rate) * CaptureNode::kPieceMilliseconds / 1000);
  fragments->setHandOff(&deliverInCycle);
  // The capture node gone, or a link of ours removed by someone else: the device's route.
  auto streamLost = [this, device] {
    auto lost = aggregates_.find(device);
    if (lost == aggregates_.end()) return;
    auto owner = devices_.find(lost->second.device);
    if (owner == devices_.end() || owner->second.streamLost) return;
    owner->second.streamLost = true;
    listeners_.notify(owner->first, kAudioDevicePropertyDeviceIsAlive);
  };
  auto capture = std::make_unique<CaptureNode>(loop_, fragments, streamLost);
  if (OSStatus status = capture->connect(rate, outputChannels, kConnectTimeout); status != kAudioHardwareNoError) {
    fragments->stop();
    return status;
  }
  // The connect let the lock go: the aggregate may have gone, or been started by another.
  found = aggregates_.find(device);
  if (found == aggregates_.end() || found->second.procs.count(procID) == 0) {
    fragments->stop();
    return kAudioHardwareBadObjectError;
  }
  if (found->second.running) {
    fragments->stop();
    return kAudioHardwareIllegalOperationError;
  }
  auto wanted = [processes = found->second.processes](std::optional<int32_t> pid, const std::string& binary) {
    return processes->wants(StreamOwner{pid, binary, std::nullopt});
  };
  const uint32_t captureId = capture->nodeId();
  auto links = std::make_unique<AppLinks>(loop_, *graph_, output, captureId, std::move(wanted), streamLost);
  AppLinks& linking = *links;
  // Without it the capture still works, only an app's first cycle may be longer.
  auto pacer = std::make_unique<OutputPacer>(loop_, *graph_, output);
  if (!pacer->connect(rate)) pacer.reset();
  // Running from here on: every change of the graph, our own ports appearing included, links
  // what it should.
  found->second.running =
      Running{procID, std::move(fragments), std::move(capture), std::move(links), std::move(pacer)};
  linking.reconcile();
  // The apps that play now are linked before the capture is said to run: our input ports
  // come once the server has made the node, and the links a round trip later.
  const size_t ports = CaptureNode::portCount(outputChannels);
  loop_.waitUntil([this, captureId, ports] {
    return size_t(std::count_if(graph_->ports().begin(), graph_->ports().end(), [captureId](const auto& port) {
             return port.second.node == captureId && !port.second.output;
           })) >= ports;
  }, kConnectTimeout);
  loop_.roundTrip(kConnectTimeout);
  // The aggregate may have been stopped or destroyed while the lock was let go in the waits.
  found = aggregates_.find(device);
  if (found != aggregates_.end() && found->second.running && found->second.running->proc == procID) {
    found->second.running->node->startTimeline();
  }
  return kAudioHardwareNoError;
}

OSStatus PipeWireHardware::deviceStop(AudioObjectID device, AudioDeviceIOProcID procID) {
  if (CaptureNode::inCycle()) return kAudioHardwareIllegalOperationError;  // see deliverInCycle
  std::optional<Running> stopped;
  PipeWireLoop::Lock lock(loop_);
  auto aggregate = aggregates_.find(device);
  if (aggregate == aggregates_.end()) return kAudioHardwareBadObjectError;
  if (aggregate->second.procs.count(procID) == 0) return kAudioHardwareBadObjectError;
  if (aggregate->second.running && aggregate->second.running->proc == procID) stopped = takeRunning(aggregate->second);
  return kAudioHardwareNoError;
}

PlayingProcesses PipeWireHardware::playingProcesses() {
  // The graph is read when the function is called and not when it is made, so the lock must be
  // held at the call. The set leaves one entry per process, in rising order: two streams of
  // process 7 give a single 7. Streams whose process is unknown are left out.
  return [this](std::vector<int32_t>* pids) {
    std::set<int32_t> playing;
    for (const auto& [id, node] : graph_->nodes()) {
      if (node.mediaClass == "Stream/Output/Audio" && node.pid) playing.insert(*node.pid);
    }
    pids->assign(playing.begin(), playing.end());
    return kAudioHardwareNoError;
  };
}

uint32_t PipeWireHardware::captureNode(AudioObjectID aggregate) {
  PipeWireLoop::Lock lock(loop_);
  auto found = aggregates_.find(aggregate);
  // 0 means not running; it is the core's id and so is never a node's.
  if (found == aggregates_.end() || !found->second.running) return 0;
  return found->second.running->node->nodeId();
}

std::vector<uint32_t> PipeWireHardware::linkedApps(AudioObjectID aggregate) {
  PipeWireLoop::Lock lock(loop_);
  auto found = aggregates_.find(aggregate);
  if (found == aggregates_.end() || !found->second.running) return {};
  return found->second.running->links->linkedApps();
}

// On the loop thread, lock held: compare what the graph says now with what was handed out.
void PipeWireHardware::onGraphChange() {
  for (auto& [id, aggregate] : aggregates_) {
    if (!aggregate.running) continue;
    aggregate.running->links->reconcile();
    if (aggregate.running->pacer) aggregate.running->pacer->reconcile();
  }
  if (graph_->sessionManagerGone() && !lost_) {
    lost_ = true;
    notifyAllAlive();
  }
  const std::string& name = graph_->defaultOutput();
  if (!name.empty() && name != observedDefault_) {
    observedDefault_ = name;
    listeners_.notify(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice);
  }
  for (auto& [id, device] : devices_) {
    const Graph::Node* node = graph_->node(device.node);
    if (node == nullptr || node->mediaClass != "Audio/Sink") {
      if (!device.gone) {
        device.gone = true;
        listeners_.notify(id, kAudioDevicePropertyDeviceIsAlive);
      }
    } else if (node->rate != 0 && node->rate != device.rate) {
      device.rate = node->rate;
      device.rateChanged = true;
      listeners_.notify(id, kAudioDevicePropertyNominalSampleRate);
    }
  }
}

void PipeWireHardware::onLost() {
  if (lost_) return;
  lost_ = true;
  notifyAllAlive();
}

void PipeWireHardware::notifyAllAlive() {
  // Goes to every device handed out so far, including those already reported gone.
  for (const auto& [id, device] : devices_) listeners_.notify(id, kAudioDevicePropertyDeviceIsAlive);
}
