// The tap over processes on PipeWire: links from the output ports of the apps that play on
// one output into the capture node's input ports, where the graph sums them.
//
// An app that the session manager links to the output plays there in the output's layout,
// after the server's up- or down-mix; its own channels are carried at their own level on the
// ports of their positions (a mono app's on the front left). Those ports, in the order of the
// app's own channels, are linked into the capture's group of as many ports (see
// capture_node.h), so that the capture hears each app as the average of its own channels,
// before the output's own volume. Where the output lacks one of the app's channels (the
// server mixed it onto the others), every port the app plays on is linked instead. An app is
// linked once its format is known. When the app's links to the output go (it moved to another
// output, or ended), ours go with them; an app that comes back is linked again.
//
// A link of ours that someone else removes (a user, a patchbay, a policy) while its app still
// plays on the output would leave that app unheard for good: onUnlinked runs then, as for a
// route change. An app that ends takes its links with it first and its node a moment later, so
// a link found gone is judged kRecheckMilliseconds later, once the graph has settled. Whether an app is wanted is decided once, when
// its node's properties are first known (the process rules of the tap, see process_tree.h).
//
// Everything runs with the loop lock held; reconcile() after every change of the graph.
#pragma once

#include <pipewire/pipewire.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/hardware/pipewire/graph.h"

class PipeWireLoop;

class AppLinks {
 public:
  // Whether an app's stream is tapped, by its process: its id (if it reports one) and binary.
  using Wanted = std::function<bool(std::optional<int32_t> pid, const std::string& binary)>;

  static constexpr uint32_t kRecheckMilliseconds = 250;

  // onUnlinked runs on the loop thread, lock held, at most once.
  AppLinks(PipeWireLoop& loop, const Graph& graph, uint32_t output, uint32_t capture, Wanted wanted,
           std::function<void()> onUnlinked);
  ~AppLinks();  // our links go
  AppLinks(const AppLinks&) = delete;
  AppLinks& operator=(const AppLinks&) = delete;

  void reconcile();
  // The app nodes linked into the capture now, for tests and measurements.
  std::vector<uint32_t> linkedApps() const;

 private:
  struct Made {
    uint32_t app = 0;
    pw_proxy* proxy = nullptr;
    bool seen = false;  // the link has been in the graph
  };
  // (app output port, capture input port) for every link into the capture there should be.
  std::map<std::pair<uint32_t, uint32_t>, uint32_t> wantedLinks();
  // The ports of an app to link, in order, from those it plays on the output (by channel).
  static std::vector<uint32_t> ownPorts(const Graph::Node& app, const std::map<std::string, uint32_t>& ports);
  bool wants(uint32_t node);
  // Whether the graph has a link between these (app output port, capture input port).
  bool inGraph(const std::pair<uint32_t, uint32_t>& ports) const;
  // Whether a link of ours that was in the graph is not there now, though still wanted.
  bool missingLink() const;
  static void recheck(void* self, uint64_t expirations);

  PipeWireLoop& loop_;
  const Graph& graph_;
  const uint32_t output_;
  const uint32_t capture_;
  Wanted wanted_;
  std::function<void()> onUnlinked_;
  spa_source* recheck_ = nullptr;
  bool recheckArmed_ = false;
  bool unlinkedReported_ = false;
  std::map<uint32_t, bool> decided_;  // app node to whether it is tapped
  std::map<std::pair<uint32_t, uint32_t>, Made> made_;
};
