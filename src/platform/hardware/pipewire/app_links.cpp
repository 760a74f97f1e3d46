#include "platform/hardware/pipewire/app_links.h"

#include <set>
#include <string>

#include "platform/hardware/pipewire/graph.h"
#include "platform/hardware/pipewire/pipewire_loop.h"

AppLinks::AppLinks(PipeWireLoop& loop, const Graph& graph, uint32_t output, uint32_t capture, Wanted wanted)
    : loop_(loop), graph_(graph), output_(output), capture_(capture), wanted_(std::move(wanted)) {}

AppLinks::~AppLinks() {
  for (auto& [ports, made] : made_) pw_proxy_destroy(made.proxy);
}

bool AppLinks::wants(uint32_t id) {
  const Graph::Node* node = graph_.node(id);
  if (node == nullptr || node->mediaClass != "Stream/Output/Audio") return false;
  auto decided = decided_.find(id);
  if (decided != decided_.end()) return decided->second;
  if (!node->known) return false;  // asked again once its properties come
  return decided_[id] = wanted_(node->pid, node->binary);
}

std::map<std::pair<uint32_t, uint32_t>, uint32_t> AppLinks::wantedLinks() {
  // The capture's input port of each channel.
  std::map<std::string, uint32_t> inputs;
  for (const auto& [id, port] : graph_.ports()) {
    if (port.node == capture_ && !port.output) inputs[port.channel] = id;
  }
  std::map<std::pair<uint32_t, uint32_t>, uint32_t> wanted;
  for (const auto& [id, link] : graph_.links()) {
    if (link.inputNode != output_ || !wants(link.outputNode)) continue;
    auto outputPort = graph_.ports().find(link.inputPort);
    if (outputPort == graph_.ports().end()) continue;
    auto input = inputs.find(outputPort->second.channel);
    if (input == inputs.end()) continue;
    wanted[{link.outputPort, input->second}] = link.outputNode;
  }
  return wanted;
}

void AppLinks::reconcile() {
  // Apps gone: their decision goes with them (a node id is not reused while we run, but
  // nothing is kept for nothing).
  std::erase_if(decided_, [this](const auto& entry) { return graph_.node(entry.first) == nullptr; });
  auto wanted = wantedLinks();
  std::erase_if(made_, [&wanted](auto& entry) {
    if (wanted.count(entry.first) != 0) return false;
    pw_proxy_destroy(entry.second.proxy);
    return true;
  });
  for (const auto& [ports, app] : wanted) {
    if (made_.count(ports) != 0) continue;
    const std::string outputPort = std::to_string(ports.first), inputPort = std::to_string(ports.second);
    const std::string outputNode = std::to_string(app), inputNode = std::to_string(capture_);
    pw_properties* props = pw_properties_new(
        PW_KEY_LINK_OUTPUT_NODE, outputNode.c_str(), PW_KEY_LINK_OUTPUT_PORT, outputPort.c_str(),
        PW_KEY_LINK_INPUT_NODE, inputNode.c_str(), PW_KEY_LINK_INPUT_PORT, inputPort.c_str(),
        PW_KEY_OBJECT_LINGER, "false", nullptr);
    auto* proxy = static_cast<pw_proxy*>(pw_core_create_object(loop_.core(), "link-factory", PW_TYPE_INTERFACE_Link,
                                                               PW_VERSION_LINK, &props->dict, 0));
    pw_properties_free(props);
    if (proxy != nullptr) made_[ports] = Made{app, proxy};
  }
}

std::vector<uint32_t> AppLinks::linkedApps() const {
  std::set<uint32_t> apps;
  for (const auto& [ports, made] : made_) apps.insert(made.app);
  return {apps.begin(), apps.end()};
}
