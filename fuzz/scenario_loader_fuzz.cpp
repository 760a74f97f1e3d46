// The scenario loader over arbitrary text: it never throws or crashes, gives either a
// scenario or a message naming the file, and a scenario it gives keeps the bounds the
// simulated hardware relies on when it sizes its IO cycles and numbers its process objects.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "platform/hardware/sim/scenario.h"

namespace {

void checkBounds(const Scenario& s) {
  FUZZ_CHECK(s.io.framesPerCycle >= 1 && s.io.framesPerCycle <= (1u << 20));
  FUZZ_CHECK(std::isfinite(s.io.cycleRate) && s.io.cycleRate > 0);
  FUZZ_CHECK(s.io.leadingBuffers <= 64);
  FUZZ_CHECK(s.aggregate.inputBuffers <= 65536);
  FUZZ_CHECK(uint64_t(s.io.framesPerCycle) * s.tapFormat.mBytesPerFrame <= (16u << 20));
  if ((s.tapFormat.mFormatFlags & kAudioFormatFlagIsNonInterleaved) != 0) FUZZ_CHECK(s.tapFormat.mChannelsPerFrame <= 64);
  FUZZ_CHECK(s.outputDevice.id != kAudioObjectSystemObject);
  for (const SimPause& p : s.io.pauses) FUZZ_CHECK(p.at >= 0 && p.seconds >= 0);
  for (size_t i = 0; i < s.changes.size(); ++i) {
    FUZZ_CHECK(s.changes[i].at >= 0);
    if (i > 0) FUZZ_CHECK(s.changes[i - 1].at <= s.changes[i].at);
  }
  if (s.io.signal.kind == SimSignal::Kind::File) FUZZ_CHECK(!s.io.signal.path.empty());
  // Processes: a bounded count of distinct process ids.
  FUZZ_CHECK(s.processes.size() <= 4096);
  std::set<int32_t> pids;
  for (const SimProcess& p : s.processes) {
    FUZZ_CHECK(p.pid >= 1);
    FUZZ_CHECK(pids.insert(p.pid).second);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Relative signal paths start from a folder that does not exist, so a fuzzed scenario reads
  // no file of the working directory.
  const ScenarioLoad load = parseScenario(text, "fuzz.json", "/nonexistent-fuzz-folder");
  if (load.scenario) {
    FUZZ_CHECK(load.error.empty());
    checkBounds(*load.scenario);
  } else {
    FUZZ_CHECK(load.error.rfind("scenario fuzz.json: ", 0) == 0);
  }
  return 0;
}
