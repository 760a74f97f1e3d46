// The tap over processes on PipeWire: links from the output ports of the apps that play on
// one output into the capture node's input ports, channel by channel, where the graph sums
// them.
//
// Each link the session manager makes from an app's port to the output's port is mirrored by
// one of ours from the same app port to the capture node's port of the same channel, so that
// the capture hears each app as the output does, in the output's layout, before the output's
// own volume. When that link goes (the app moved to another output, or ended), ours goes with
// it; an app that comes back is linked again. Whether an app is wanted is decided once, when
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

class Graph;
class PipeWireLoop;

class AppLinks {
 public:
  // Whether an app's stream is tapped, by its process: its id (if it reports one) and binary.
  using Wanted = std::function<bool(std::optional<int32_t> pid, const std::string& binary)>;

  AppLinks(PipeWireLoop& loop, const Graph& graph, uint32_t output, uint32_t capture, Wanted wanted);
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
  };
  // (app output port, capture input port) for every link into the capture there should be.
  std::map<std::pair<uint32_t, uint32_t>, uint32_t> wantedLinks();
  bool wants(uint32_t node);

  PipeWireLoop& loop_;
  const Graph& graph_;
  const uint32_t output_;
  const uint32_t capture_;
  Wanted wanted_;
  std::map<uint32_t, bool> decided_;  // app node to whether it is tapped
  std::map<std::pair<uint32_t, uint32_t>, Made> made_;
};
