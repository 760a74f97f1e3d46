// Whether a break in a steady tone was the capture's or the server's.
//
// On a busy machine a server now and then misses a cycle, or a player runs dry, and every
// client hears that seam. A witness is a second client that records one app's stream alone
// (parec --monitor-stream) from before a capture's stretch to after it: a seam it hears within
// 0.3 s of the capture's is the server's, not the capture's.
//
//   SeamWitness witness(server, sinkInput);
//   ASSERT_TRUE(witness.recorder().waitForStdoutBytes(3200));
//   ... capture, taking note of when its sample 0 was made (readyAt) ...
//   const std::vector<Seam> server = witness.seamsHeard(440);
//   for (const Seam& seam : seamsOf(capture, rate, 440, readyAt)) if (!seamNear(server, seam.at)) ...
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/pulse_server.h"

// The largest phase step a steady tone may show from one block to the next: a slip of a
// single sample at 16000 Hz turns a 440 Hz tone by 0.17 rad.
constexpr double kMaxPhaseStep = 0.05;

// A block (50 ms) where a steady tone is not steady: its level more than 0.1 dB off the
// recording's usual level (the median), or its phase stepping by more than kMaxPhaseStep.
struct Seam {
  std::chrono::steady_clock::time_point at;
  double levelOff;  // dB
  double step;      // radians
};

// The blocks of 50 ms (whole periods of the tone wanted: 440 Hz and any multiple of 20 Hz) of a
// recording at `rate`, whose sample 0 was made at `start`, where the tone at `frequency` has a
// seam.
std::vector<Seam> seamsOf(std::span<const int16_t> samples, double rate, double frequency,
                          std::chrono::steady_clock::time_point start);
// The samples in a block of seamsOf() at `rate`.
size_t seamBlock(double rate);

// How near a seam of the server's must come to count for one: a witness and a capture hear
// the same moment a little apart.
inline constexpr std::chrono::milliseconds kSeamNear{300};

// Whether one of `seams` lies from `from` to `to`, give or take kSeamNear.
bool seamNear(const std::vector<Seam>& seams, std::chrono::steady_clock::time_point from,
              std::chrono::steady_clock::time_point to);
inline bool seamNear(const std::vector<Seam>& seams, std::chrono::steady_clock::time_point at) {
  return seamNear(seams, at, at);
}

// The longest part of a capture's samples from `from` for `count` (sample 0 made at `start`,
// at `rate`) that no seam of `seams` comes near (as seamNear: kSeamNear either side of its block):
// its first sample and its length.
struct SamplePart {
  size_t from = 0;
  size_t count = 0;
};
SamplePart longestPartClearOf(const std::vector<Seam>& seams, size_t from, size_t count, double rate,
                        std::chrono::steady_clock::time_point start);

class SeamWitness {
 public:
  static constexpr double kRate = 16000;
  SeamWitness(const PrivatePulseServer& server, uint32_t sinkInput);
  ChildProcess& recorder() { return *recorder_; }
  // The seams of a tone it heard, after its own first moments.
  std::vector<Seam> seamsHeard(double frequency);

 private:
  std::chrono::steady_clock::time_point started_;
  std::unique_ptr<ChildProcess> recorder_;
};

// Fails on every seam of a steady tone at `frequency` in a capture at `rate` (whose sample 0
// was made at captureStart) that the witness did not hear, and prints the figures: seams, the
// server's among them, the largest phase step outside them, the level's range.
void expectNoSeamOfTheCaptures(const std::string& label, std::span<const int16_t> capture, double rate,
                               std::chrono::steady_clock::time_point captureStart, double frequency,
                               SeamWitness& witness);

// A playback stream on the server.
struct SinkInput {
  uint32_t index = 0;
  uint32_t sink = 0;
  std::optional<pid_t> pid;
  std::string binary;  // application.process.binary, if given
};
std::vector<SinkInput> sinkInputsOn(const PrivatePulseServer& server);
