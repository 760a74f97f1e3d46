#include "platform/hardware/pipewire/output_pacer.h"

#include <algorithm>
#include <string>

#include "platform/hardware/pipewire/pipewire_loop.h"

OutputPacer::OutputPacer(PipeWireLoop& loop, const Graph& graph, uint32_t output)
    : loop_(loop),
      graph_(graph),
      output_(output),
      releaseTimer_(pw_loop_add_timer(loop.loop(), &OutputPacer::release, this)) {}

OutputPacer::~OutputPacer() {
  if (releaseTimer_ != nullptr) pw_loop_destroy_source(loop_.loop(), releaseTimer_);
  if (link_ != nullptr) pw_proxy_destroy(link_);
  if (filter_ != nullptr) {
    spa_hook_remove(&listener_);
    pw_filter_destroy(filter_);
  }
}

void OutputPacer::process(void*, spa_io_position*) {}

bool OutputPacer::connect(uint32_t rate) {
  static const pw_filter_events kEvents = [] {
    pw_filter_events events{};
    events.version = PW_VERSION_FILTER_EVENTS;
    events.process = &OutputPacer::process;
    return events;
  }();
  const std::string latency = std::to_string(rate * kLatencyMilliseconds / 1000) + "/" + std::to_string(rate);
  pw_properties* props = pw_properties_new(PW_KEY_NODE_NAME, "audio-tap-pacer", PW_KEY_NODE_AUTOCONNECT, "false",
                                           PW_KEY_NODE_DONT_RECONNECT, "true", PW_KEY_NODE_LATENCY, latency.c_str(),
                                           PW_KEY_NODE_PASSIVE, "true", nullptr);
  filter_ = pw_filter_new(loop_.core(), "audio-tap-pacer", props);
  if (filter_ == nullptr) return false;
  pw_filter_add_listener(filter_, &listener_, &kEvents, this);
  void* port = pw_filter_add_port(
      filter_, PW_DIRECTION_INPUT, PW_FILTER_PORT_FLAG_NONE, 0,
      pw_properties_new(PW_KEY_FORMAT_DSP, "32 bit float mono audio", PW_KEY_PORT_NAME, "pace", nullptr), nullptr, 0);
  if (port == nullptr) return false;
  return pw_filter_connect(filter_, PW_FILTER_FLAG_RT_PROCESS, nullptr, 0) >= 0;
}

void OutputPacer::release(void* self, uint64_t) {
  auto* pacer = static_cast<OutputPacer*>(self);
  if (!pacer->releaseArmed_) return;
  pacer->releaseArmed_ = false;
  pacer->unlink();
}

void OutputPacer::unlink() {
  if (link_ != nullptr) pw_proxy_destroy(link_);
  link_ = nullptr;
  linkedFrom_ = 0;
}

void OutputPacer::reconcile() {
  // Any app linked to the output (ours among them, or one left out): the output's group has
  // its quantum already, and an app that comes plays its first cycle at it.
  const bool needed = std::none_of(graph_.links().begin(), graph_.links().end(),
                                   [this](const auto& entry) { return entry.second.inputNode == output_; });
  if (!needed) {
    if (link_ == nullptr || releaseArmed_) return;
    if (releaseTimer_ == nullptr) return unlink();  // no timer to wait with: the short cycles end now
    releaseArmed_ = true;
    timespec after{0, long(kReleaseMilliseconds) * 1000000}, never{0, 0};
    pw_loop_update_timer(loop_.loop(), releaseTimer_, &after, &never, false);
    return;
  }
  if (releaseArmed_) {
    releaseArmed_ = false;
    timespec never{0, 0};
    pw_loop_update_timer(loop_.loop(), releaseTimer_, &never, &never, false);
  }
  link();
}

void OutputPacer::link() {
  if (filter_ == nullptr) return;
  const uint32_t node = pw_filter_get_node_id(filter_);
  if (node == SPA_ID_INVALID) return;
  uint32_t monitor = 0, input = 0;
  for (const auto& [id, port] : graph_.ports()) {
    if (port.node == output_ && port.output && port.monitor && (monitor == 0 || id < monitor)) monitor = id;
    if (port.node == node && !port.output) input = id;
  }
  const bool linked = link_ != nullptr && monitor == linkedFrom_;
  if (linked || monitor == 0 || input == 0) return;
  unlink();
  const std::string outputNode = std::to_string(output_), outputPort = std::to_string(monitor);
  const std::string inputNode = std::to_string(node), inputPort = std::to_string(input);
  pw_properties* props =
      pw_properties_new(PW_KEY_LINK_OUTPUT_NODE, outputNode.c_str(), PW_KEY_LINK_OUTPUT_PORT, outputPort.c_str(),
                        PW_KEY_LINK_INPUT_NODE, inputNode.c_str(), PW_KEY_LINK_INPUT_PORT, inputPort.c_str(),
                        PW_KEY_LINK_PASSIVE, "true", PW_KEY_OBJECT_LINGER, "false", nullptr);
  link_ = static_cast<pw_proxy*>(
      pw_core_create_object(loop_.core(), "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &props->dict, 0));
  pw_properties_free(props);
  linkedFrom_ = link_ != nullptr ? monitor : 0;
}
