// What the server's registry says about its graph, kept up to date on the loop thread: the
// audio nodes (outputs, and apps' playback streams with whose process they are), their ports,
// the links between ports, and the default output named in the `default` metadata, which the
// session manager keeps.
//
// Every method runs with the loop lock held. onChange runs on the loop thread after every
// event that may change what is linked where; it must not block.
#pragma once

#include <pipewire/pipewire.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class PipeWireLoop;

class Graph {
 public:
  struct Node {
    std::string mediaClass;  // "Audio/Sink", "Stream/Output/Audio", ...
    std::string name;        // node.name
    uint32_t client = 0;     // the client that made it (client.id)
    // From the node's own properties, or else its client's: whose process plays it.
    std::optional<int32_t> pid;
    std::string binary;
    uint32_t rate = 0;       // audio.rate of an output
    std::string positions;   // audio.position of an output ("FL,FR")
    bool known = false;      // its full properties have come
    // An app's own channels, as it plays them ("FL", "FR"), from its format, once the server
    // has told it (formatKnown); empty for a format without positions.
    std::vector<std::string> ownPositions;
    bool formatKnown = false;
  };
  struct Port {
    uint32_t node = 0;
    bool output = false;
    bool monitor = false;
    std::string channel;  // audio.channel ("FL", "MONO")
    std::string name;     // port.name
  };
  struct Link {
    uint32_t outputNode = 0, outputPort = 0, inputNode = 0, inputPort = 0;
  };

  explicit Graph(PipeWireLoop& loop);
  ~Graph();
  Graph(const Graph&) = delete;
  Graph& operator=(const Graph&) = delete;

  // Lock held, not on the loop thread: starts listening and waits until the server has told
  // what it has now. False when it did not answer in time.
  bool start(std::chrono::milliseconds timeout);

  const std::map<uint32_t, Node>& nodes() const { return nodes_; }
  const std::map<uint32_t, Port>& ports() const { return ports_; }
  const std::map<uint32_t, Link>& links() const { return links_; }
  const Node* node(uint32_t id) const;
  // The output node named name (media.class Audio/Sink), or nothing.
  std::optional<uint32_t> outputNamed(const std::string& name) const;
  // The default output's name (default.audio.sink), empty when none is set.
  const std::string& defaultOutput() const { return defaultOutput_; }
  // The session manager's `default` metadata has been seen and has gone since.
  bool sessionManagerGone() const { return sessionManagerGone_; }

  std::function<void()> onChange;

  // Registry and object events, on the loop thread.
  void added(uint32_t id, const char* type, const spa_dict* props);
  void removed(uint32_t id);
  void nodeInfo(uint32_t id, const spa_dict* props);
  void nodeFormat(uint32_t id, const spa_pod* format);
  void clientInfo(uint32_t id, const spa_dict* props);
  void metadataProperty(const char* key, const char* value);

  // A proxy of ours on a node, a client or the metadata, with its listener.
  struct Bound;

 private:
  void bind(uint32_t id, const char* type, uint32_t version);
  void changed();

  PipeWireLoop& loop_;
  pw_registry* registry_ = nullptr;
  spa_hook registryListener_{};
  std::map<uint32_t, Node> nodes_;
  std::map<uint32_t, Port> ports_;
  std::map<uint32_t, Link> links_;
  struct Client {
    std::optional<int32_t> pid;
    std::string binary;
  };
  std::map<uint32_t, Client> clients_;
  std::map<uint32_t, std::unique_ptr<Bound>> bound_;
  std::optional<uint32_t> metadata_;  // the `default` metadata's id
  std::string defaultOutput_;
  bool sessionManagerGone_ = false;
};
