/*
 * Mirrors the server's graph in maps of nodes, ports, links and clients that are fed by PipeWire
 * events. The registry listener calls added() and removed(). For audio nodes, clients and the
 * `default` metadata, added() also binds a proxy whose own events bring the details through
 * nodeInfo(), nodeFormat(), clientInfo() and metadataProperty(). An event for an id that is not in
 * the maps is dropped, so an entry has to be stored before its proxy is bound. What a reader of
 * the graph may care about ends in changed(), which runs onChange.
 */
#include "platform/hardware/pipewire/graph.h"

#include <pipewire/extensions/metadata.h>
#include <spa/debug/types.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/audio/type-info.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>

#include "platform/hardware/pipewire/pipewire_loop.h"

namespace {

// A missing dictionary and a missing key both read as an empty string, so callers cannot tell
// absent from empty.
std::string text(const spa_dict* props, const char* key) {
  const char* value = props != nullptr ? spa_dict_lookup(props, key) : nullptr;
  return value != nullptr ? value : "";
}

// The whole value has to be a decimal number that fits: "48000" gives 48000, while "48000Hz",
// "-1", "4294967296" and an empty value give nothing.
std::optional<uint32_t> number(const spa_dict* props, const char* key) {
  const std::string value = text(props, key);
  uint32_t parsed = 0;
  auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), parsed);
  if (value.empty() || error != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return parsed;
}

// Zero and values above INT32_MAX are refused, so the conversion to a signed id cannot come out
// negative.
std::optional<int32_t> processId(const spa_dict* props) {
  auto pid = number(props, PW_KEY_APP_PROCESS_ID);
  if (!pid || *pid < 1 || *pid > uint32_t(INT32_MAX)) return std::nullopt;
  return int32_t(*pid);
}

// The name in a default.audio.sink value: {"name": "..."}.
std::string nameIn(const char* value) {
  if (value == nullptr) return "";
  // Parsing with exceptions off gives a discarded value for bad JSON, which is no object and so
  // ends as an empty name. A throw here would have to pass through the C library that called the
  // listener.
  auto parsed = nlohmann::json::parse(value, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("name") || !parsed["name"].is_string()) return "";
  return parsed["name"].get<std::string>();
}

}  // namespace

// The address of a Bound is the data pointer of its listener, so it lives on the heap and must not
// move while bound. The hook is removed before the proxy is destroyed, so no event can reach an
// entry that is half gone.
struct Graph::Bound {
  Graph* graph = nullptr;
  uint32_t id = 0;
  pw_proxy* proxy = nullptr;
  spa_hook listener{};
  ~Bound() {
    spa_hook_remove(&listener);
    pw_proxy_destroy(proxy);
  }
};

namespace {

pw_registry_events registryEvents() {
  pw_registry_events events{};
  events.version = PW_VERSION_REGISTRY_EVENTS;
  events.global = [](void* self, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* props) {
    static_cast<Graph*>(self)->added(id, type, props);
  };
  events.global_remove = [](void* self, uint32_t id) { static_cast<Graph*>(self)->removed(id); };
  return events;
}
// The hook keeps a pointer to this table and no copy, so it has to outlive every listener; the
// same holds for the three tables below.
const pw_registry_events kRegistryEvents = registryEvents();

// Turns a listener's data pointer back into the graph and the id of the object it was bound for.
Graph& graphOf(void* bound, uint32_t* id) {
  auto* entry = static_cast<Graph::Bound*>(bound);
  *id = entry->id;
  return *entry->graph;
}

pw_node_events nodeEvents() {
  pw_node_events events{};
  events.version = PW_VERSION_NODE_EVENTS;
  events.info = [](void* bound, const pw_node_info* info) {
    uint32_t id = 0;
    Graph& graph = graphOf(bound, &id);
    graph.nodeInfo(id, info->props);
  };
  events.param = [](void* bound, int, uint32_t paramId, uint32_t, uint32_t, const spa_pod* param) {
    uint32_t id = 0;
    Graph& graph = graphOf(bound, &id);
    if (paramId == SPA_PARAM_Format) graph.nodeFormat(id, param);
  };
  return events;
}
const pw_node_events kNodeEvents = nodeEvents();

pw_client_events clientEvents() {
  pw_client_events events{};
  events.version = PW_VERSION_CLIENT_EVENTS;
  events.info = [](void* bound, const pw_client_info* info) {
    uint32_t id = 0;
    Graph& graph = graphOf(bound, &id);
    graph.clientInfo(id, info->props);
  };
  return events;
}
const pw_client_events kClientEvents = clientEvents();

pw_metadata_events metadataEvents() {
  pw_metadata_events events{};
  events.version = PW_VERSION_METADATA_EVENTS;
  events.property = [](void* bound, uint32_t subject, const char* key, const char*, const char* value) {
    uint32_t id = 0;
    Graph& graph = graphOf(bound, &id);
    // Properties with the core as subject apply to the whole graph, such as the default output;
    // entries about single nodes are left out.
    if (subject == PW_ID_CORE) graph.metadataProperty(key, value);
    return 0;
  };
  return events;
}
const pw_metadata_events kMetadataEvents = metadataEvents();

}  // namespace

Graph::Graph(PipeWireLoop& loop) : loop_(loop) {}

Graph::~Graph() {
  // The bound proxies go first, while the graph their listeners point to is still whole; the
  // registry is itself a proxy and is destroyed as one.
  bound_.clear();
  if (registry_ != nullptr) {
    spa_hook_remove(&registryListener_);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
  }
}

bool Graph::start(std::chrono::milliseconds timeout) {
  registry_ = pw_core_get_registry(loop_.core(), PW_VERSION_REGISTRY, 0);
  if (registry_ == nullptr) return false;
  pw_registry_add_listener(registry_, &registryListener_, &kRegistryEvents, this);
  // Once for the globals, once more for the properties of the objects bound on the way.
  return loop_.roundTrip(timeout) && loop_.roundTrip(timeout);
}

// The pointer leads into the map, so it holds only until the node is removed; do not keep it
// across a wait that lets the lock go.
const Graph::Node* Graph::node(uint32_t id) const {
  auto found = nodes_.find(id);
  return found != nodes_.end() ? &found->second : nullptr;
}

// The map is ordered by id, so of two outputs with the same name the one with the lower id is
// found.
std::optional<uint32_t> Graph::outputNamed(const std::string& name) const {
  for (const auto& [id, node] : nodes_) {
    if (node.mediaClass == "Audio/Sink" && node.name == name) return id;
  }
  return std::nullopt;
}

// For a node, added() must have set the media class already, since it decides here whether formats
// are subscribed to.
void Graph::bind(uint32_t id, const char* type, uint32_t version) {
  auto entry = std::make_unique<Bound>();
  entry->graph = this;
  entry->id = id;
  entry->proxy = static_cast<pw_proxy*>(pw_registry_bind(registry_, id, type, version, 0));
  if (entry->proxy == nullptr) return;
  if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
    auto* node = reinterpret_cast<pw_node*>(entry->proxy);
    pw_node_add_listener(node, &entry->listener, &kNodeEvents, entry.get());
    // An app's own channels: its format, now and whenever it changes.
    if (nodes_[id].mediaClass == "Stream/Output/Audio") {
      uint32_t params[] = {SPA_PARAM_Format};
      pw_node_subscribe_params(node, params, 1);
    }
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Client) == 0) {
    pw_client_add_listener(reinterpret_cast<pw_client*>(entry->proxy), &entry->listener, &kClientEvents,
                           entry.get());
  } else {
    pw_metadata_add_listener(reinterpret_cast<pw_metadata*>(entry->proxy), &entry->listener, &kMetadataEvents,
                             entry.get());
  }
  // The move hands over ownership without moving the object, so the listener's data pointer stays
  // right. A Bound still held under this id is destroyed by the assignment.
  bound_[id] = std::move(entry);
}

void Graph::added(uint32_t id, const char* type, const spa_dict* props) {
  if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
    const std::string mediaClass = text(props, PW_KEY_MEDIA_CLASS);
    if (mediaClass != "Audio/Sink" && mediaClass != "Stream/Output/Audio") return;
    Node& node = nodes_[id];
    node.mediaClass = mediaClass;
    node.name = text(props, PW_KEY_NODE_NAME);
    // Id 0 is the core's, so it can stand for "none told" here and in the ports and links below.
    node.client = number(props, PW_KEY_CLIENT_ID).value_or(0);
    bind(id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE);
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
    ports_[id] = Port{number(props, PW_KEY_NODE_ID).value_or(0), text(props, PW_KEY_PORT_DIRECTION) == "out",
                      text(props, PW_KEY_PORT_MONITOR) == "true", text(props, PW_KEY_AUDIO_CHANNEL),
                      text(props, PW_KEY_PORT_NAME)};
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Link) == 0) {
    links_[id] = Link{number(props, PW_KEY_LINK_OUTPUT_NODE).value_or(0),
                      number(props, PW_KEY_LINK_OUTPUT_PORT).value_or(0),
                      number(props, PW_KEY_LINK_INPUT_NODE).value_or(0),
                      number(props, PW_KEY_LINK_INPUT_PORT).value_or(0)};
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Client) == 0) {
    // Makes an empty entry, because clientInfo() fills only entries that exist. Nothing about
    // links has changed yet, so onChange is not run.
    clients_[id];
    bind(id, PW_TYPE_INTERFACE_Client, PW_VERSION_CLIENT);
    return;
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0) {
    // Only the first metadata named "default" is followed until it is removed; other metadata
    // objects are passed over.
    if (text(props, PW_KEY_METADATA_NAME) != "default" || metadata_) return;
    metadata_ = id;
    bind(id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA);
    return;
  } else {
    return;
  }
  changed();
}

void Graph::removed(uint32_t id) {
  // The proxy goes before the entries it reports on. An id belongs to one object at a time, and
  // erasing an id that a map lacks does nothing, so every map can simply be tried.
  bound_.erase(id);
  clients_.erase(id);
  if (metadata_ == id) {
    metadata_.reset();
    // This stays set even if a new `default` metadata appears later. The last default output's
    // name is kept too.
    sessionManagerGone_ = true;
    return changed();
  }
  if (nodes_.erase(id) + ports_.erase(id) + links_.erase(id) != 0) changed();
}

void Graph::nodeInfo(uint32_t id, const spa_dict* props) {
  auto found = nodes_.find(id);
  if (found == nodes_.end() || props == nullptr) return;
  Node& node = found->second;
  node.known = true;
  // A property missing from this update leaves the earlier value standing, here and for the
  // positions, pid and binary below.
  node.rate = number(props, PW_KEY_AUDIO_RATE).value_or(node.rate);
  if (std::string positions = text(props, "audio.position"); !positions.empty()) node.positions = positions;
  if (auto pid = processId(props)) node.pid = pid;
  if (std::string binary = text(props, PW_KEY_APP_PROCESS_BINARY); !binary.empty()) node.binary = binary;
  // The client only fills what the node itself left open, so a node's own process id or binary
  // wins over its client's.
  auto client = clients_.find(node.client);
  if (client != clients_.end()) {
    if (!node.pid) node.pid = client->second.pid;
    if (node.binary.empty()) node.binary = client->second.binary;
  }
  changed();
}

void Graph::nodeFormat(uint32_t id, const spa_pod* format) {
  auto found = nodes_.find(id);
  if (found == nodes_.end()) return;
  Node& node = found->second;
  std::vector<std::string> positions;
  uint32_t mediaType = 0, mediaSubtype = 0;
  spa_audio_info_raw info{};
  if (format == nullptr || spa_format_parse(format, &mediaType, &mediaSubtype) < 0 ||
      mediaType != SPA_MEDIA_TYPE_audio || mediaSubtype != SPA_MEDIA_SUBTYPE_raw ||
      spa_format_audio_raw_parse(format, &info) < 0) {
    return;
  }
  // A format without positions leaves the list empty but still counts as known below, which tells
  // it apart from a format that has not come.
  if (!(info.flags & SPA_AUDIO_FLAG_UNPOSITIONED)) {
    for (uint32_t i = 0; i < std::min<uint32_t>(info.channels, SPA_AUDIO_MAX_CHANNELS); ++i) {
      // A position without a name still gets an empty entry, so that index i stays channel i.
      const char* name = spa_debug_type_find_short_name(spa_type_audio_channel, info.position[i]);
      positions.emplace_back(name != nullptr ? name : "");
    }
  }
  // A repeated format does not run onChange. Testing formatKnown as well lets a first format
  // without positions through, though its empty list equals the initial one.
  if (node.formatKnown && node.ownPositions == positions) return;
  node.formatKnown = true;
  node.ownPositions = std::move(positions);
  changed();
}

void Graph::clientInfo(uint32_t id, const spa_dict* props) {
  auto found = clients_.find(id);
  if (found == clients_.end() || props == nullptr) return;
  // Both values are replaced, even by nothing. They reach a node when its next nodeInfo() reads
  // them.
  found->second.pid = processId(props);
  found->second.binary = text(props, PW_KEY_APP_PROCESS_BINARY);
}

void Graph::metadataProperty(const char* key, const char* value) {
  if (key == nullptr) {  // every property cleared
    defaultOutput_.clear();
    return changed();
  }
  if (std::strcmp(key, "default.audio.sink") != 0) return;
  // A null value means the key was removed; nameIn() turns it into an empty name, that is, no
  // default.
  defaultOutput_ = nameIn(value);
  changed();
}

void Graph::changed() {
  if (onChange) onChange();
}
