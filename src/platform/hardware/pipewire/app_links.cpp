/*
 * Keeps the links into the capture node equal to what the graph calls for. Each reconcile() works
 * out the wanted port pairs afresh from the graph, destroys our links that are no longer among
 * them and asks the server for the new ones; made_, keyed by port pair, is the record of what was
 * asked. A link that was seen in the graph and then vanished is not made again at once but judged
 * by a one-shot timer, which may report it through onUnlinked. Decisions about apps are cached by
 * node id.
 */
#include "platform/hardware/pipewire/app_links.h"

#include <algorithm>
#include <set>
#include <string>

#include "platform/hardware/pipewire/capture_node.h"
#include "platform/hardware/pipewire/graph.h"
#include "platform/hardware/pipewire/pipewire_loop.h"

// The timer is created idle and reconcile() arms it. The loop and the graph are kept by reference,
// so both must outlive this object.
AppLinks::AppLinks(PipeWireLoop& loop, const Graph& graph, uint32_t output, uint32_t capture, Wanted wanted,
                   std::function<void()> onUnlinked)
    : loop_(loop),
      graph_(graph),
      output_(output),
      capture_(capture),
      wanted_(std::move(wanted)),
      onUnlinked_(std::move(onUnlinked)),
      recheck_(pw_loop_add_timer(loop.loop(), &AppLinks::recheck, this)) {}

AppLinks::~AppLinks() {
  // The timer goes first, so that recheck cannot run on an object being torn down.
  if (recheck_ != nullptr) pw_loop_destroy_source(loop_.loop(), recheck_);
  for (auto& [ports, made] : made_) pw_proxy_destroy(made.proxy);
}

bool AppLinks::inGraph(const std::pair<uint32_t, uint32_t>& ports) const {
  return std::any_of(graph_.links().begin(), graph_.links().end(), [&](const auto& entry) {
    return entry.second.outputPort == ports.first && entry.second.inputPort == ports.second;
  });
}

// A link just asked for is not in the graph yet. Without the test of seen, it would count as
// removed.
bool AppLinks::missingLink() const {
  return std::any_of(made_.begin(), made_.end(),
                     [this](const auto& entry) { return entry.second.seen && !inGraph(entry.first); });
}

void AppLinks::recheck(void* self, uint64_t) {
  auto* links = static_cast<AppLinks*>(self);
  links->recheckArmed_ = false;
  links->reconcile();  // what is no longer wanted goes first
  if (!links->missingLink() || links->unlinkedReported_) return;
  // Set before the callback runs, which keeps the report to one for the life of this object.
  links->unlinkedReported_ = true;
  if (links->onUnlinked_) links->onUnlinked_();
}

bool AppLinks::wants(uint32_t id) {
  const Graph::Node* node = graph_.node(id);
  if (node == nullptr || node->mediaClass != "Stream/Output/Audio") return false;
  auto decided = decided_.find(id);
  if (decided != decided_.end()) return decided->second;
  if (!node->known) return false;  // asked again once its properties come
  // Only a decision made with known properties is stored, so wanted_ is asked once per node, while
  // a node still without them is tried again at the next reconcile.
  return decided_[id] = wanted_(node->pid, node->binary);
}

// An app with FL and FR, playing on ports 40 (FL) and 41 (FR), gives {40, 41}. One with FL, FR and
// FC on that same stereo output stops at FC, comes out shorter than its own list and falls back to
// all its ports, again {40, 41}.
std::vector<uint32_t> AppLinks::ownPorts(const Graph::Node& app, const std::map<std::string, uint32_t>& ports) {
  std::vector<uint32_t> own;
  for (const std::string& position : app.ownPositions) {
    auto port = ports.find(position);
    // A mono app plays at its own level on the front pair.
    if (port == ports.end() && position == "MONO" && app.ownPositions.size() == 1) port = ports.find("FL");
    if (port == ports.end()) break;
    own.push_back(port->second);
  }
  if (!app.ownPositions.empty() && own.size() == app.ownPositions.size()) return own;
  // The output lacks some of the app's channels (the server mixed them onto the others), or
  // the app names none: every channel it plays on the output.
  own.clear();
  for (const auto& [channel, port] : ports) own.push_back(port);
  // The map runs by channel name, so the ports are sorted by id to get an order that does not hang
  // on spelling.
  std::sort(own.begin(), own.end());
  return own;
}

std::map<std::pair<uint32_t, uint32_t>, uint32_t> AppLinks::wantedLinks() {
  // The capture's input ports by name.
  std::map<std::string, uint32_t> inputs;
  for (const auto& [id, port] : graph_.ports()) {
    if (port.node == capture_ && !port.output) inputs[port.name] = id;
  }
  // Each wanted app's ports that play on the output, by their channel.
  std::map<uint32_t, std::map<std::string, uint32_t>> playing;
  for (const auto& [id, link] : graph_.links()) {
    if (link.inputNode != output_ || !wants(link.outputNode)) continue;
    auto appPort = graph_.ports().find(link.outputPort);
    auto outputPort = graph_.ports().find(link.inputPort);
    // A link can be listed while one of its ports is not; it is skipped now and found by a later
    // reconcile.
    if (appPort == graph_.ports().end() || outputPort == graph_.ports().end()) continue;
    const std::string& channel = appPort->second.channel.empty() ? outputPort->second.channel : appPort->second.channel;
    // emplace keeps the first port met for a channel, so a second link on the same channel adds
    // nothing.
    playing[link.outputNode].emplace(channel, link.outputPort);
  }
  std::map<std::pair<uint32_t, uint32_t>, uint32_t> wanted;
  for (const auto& [app, ports] : playing) {
    const Graph::Node* node = graph_.node(app);
    if (node == nullptr || !node->formatKnown) continue;  // linked once its own channels are known
    const std::vector<uint32_t> own = ownPorts(*node, ports);
    const uint32_t channels = uint32_t(own.size());
    for (uint32_t index = 0; index < channels; ++index) {
      // The number of ports picks the group: an app with two goes to in_2ch_0 and in_2ch_1, where
      // the capture gives each half weight.
      auto input = inputs.find(CaptureNode::portName(channels, index));
      if (input != inputs.end()) wanted[{own[index], input->second}] = app;
    }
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
  // seen stays true once set; that is how a link that left the graph differs from one that has not
  // arrived.
  for (auto& [ports, made] : made_) made.seen = made.seen || inGraph(ports);
  if (!recheckArmed_ && recheck_ != nullptr && missingLink()) {
    recheckArmed_ = true;
    // A zero interval makes the timer fire once, 250 ms from now. While it is armed, further graph
    // changes do not push it back.
    timespec after{0, long(kRecheckMilliseconds) * 1000000}, never{0, 0};
    pw_loop_update_timer(loop_.loop(), recheck_, &after, &never, false);
  }
  for (const auto& [ports, app] : wanted) {
    // A link that someone else removed is still in made_, so it is not recreated here against
    // their wish; recheck deals with it.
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
    // A failed request is not recorded, so the next reconcile tries it again.
    if (proxy != nullptr) made_[ports] = Made{app, proxy};
  }
}

std::vector<uint32_t> AppLinks::linkedApps() const {
  // An app has one entry per linked port, so the set reduces them to one id each, in ascending
  // order.
  std::set<uint32_t> apps;
  for (const auto& [ports, made] : made_) apps.insert(made.app);
  return {apps.begin(), apps.end()};
}
