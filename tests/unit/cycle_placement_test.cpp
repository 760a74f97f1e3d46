#include "platform/hardware/pipewire/cycle_placement.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

constexpr uint32_t kRate = 48000;

// Runs cycles through a placement and keeps what it hands on: -1 for silence, else the
// cycle's own frame number on the timeline (the frame's true place).
struct Cycles {
  CyclePlacement placement{kRate};
  std::vector<int64_t> out;

  // A linked cycle carries sound unless said otherwise (an app that plays zeros).
  void cycle(int64_t start, int64_t frames, bool linked, bool sound = true) {
    const CyclePlacement::Step step = placement.place({start, frames, !linked, linked && sound, 0});
    out.insert(out.end(), size_t(step.silenceBefore), -1);
    if (!step.handOnFrames) return;
    for (int64_t frame = step.dropFirst; frame < frames; ++frame) out.push_back(linked ? start + frame : -1);
  }
  // Frame numbers of the first linked cycle that are missing from what went out.
  int64_t lostOf(int64_t start, int64_t frames) const {
    int64_t lost = 0;
    for (int64_t frame = start; frame < start + frames; ++frame) {
      bool found = false;
      for (int64_t value : out) found = found || value == frame;
      lost += found ? 0 : 1;
    }
    return lost;
  }
};

}  // namespace

TEST(CyclePlacement, SteadyCyclesGoOutWholeAndInPlace) {
  Cycles run;
  for (int64_t n = 0; n < 50; ++n) run.cycle(100 + n * 256, 256, true);
  // Silence up to the first cycle, then every frame where it belongs.
  ASSERT_EQ(run.out.size(), size_t(100 + 50 * 256));
  for (size_t i = 0; i < run.out.size(); ++i) ASSERT_EQ(run.out[i], i < 100 ? -1 : int64_t(i)) << i;
}

// While nothing is linked the node runs on one driver; the first app moves it onto the
// output's, whose cycles start in a phase of their own: its first cycle must not be cut.
TEST(CyclePlacement, TheFirstAppAfterADriverChangeIsHeardFromItsFirstFrame) {
  for (int64_t phase : {0, 1, 300, 700, 1023}) {
    Cycles run;
    int64_t start = 0;
    for (; start < 20 * 1024; start += 1024) run.cycle(start, 1024, false);
    const int64_t first = start - 1024 + phase;  // within the span of the last silent cycle
    for (int64_t n = 0; n < 20; ++n) run.cycle(first + n * 256, 256, true);
    EXPECT_EQ(run.lostOf(first, 256), 0) << "phase " << phase;
    // And the count stays on the time.
    EXPECT_EQ(run.placement.placed(), first + 20 * 256) << "phase " << phase;
  }
}

TEST(CyclePlacement, ACycleSkippedOrRepeatedIsClosedOnTheTime) {
  {
    Cycles run;
    for (int64_t n = 0; n < 10; ++n) run.cycle(n * 256, 256, true);
    for (int64_t n = 11; n < 20; ++n) run.cycle(n * 256, 256, true);  // cycle 10 skipped
    EXPECT_EQ(run.placement.placed(), 20 * 256);
    // What follows the gap is in its place.
    EXPECT_EQ(run.out.back(), 20 * 256 - 1);
    EXPECT_EQ(run.lostOf(12 * 256, 8 * 256), 0);
  }
  {
    // The same cycles' time twice (a driver that went back): the count ahead is closed, by
    // frames without sound.
    Cycles run;
    for (int64_t n = 0; n < 10; ++n) run.cycle(n * 256, 256, true);
    for (int64_t n = 8; n < 20; ++n) run.cycle(n * 256, 256, true, false);
    EXPECT_EQ(run.placement.placed(), 20 * 256);
  }
  {
    // Further ahead than the limit: closed down to it even while sound plays.
    Cycles run;
    for (int64_t n = 0; n < 20; ++n) run.cycle(n * 2048, 2048, true);
    for (int64_t n = 14; n < 60; ++n) run.cycle(n * 2048, 2048, true);
    const int64_t ahead = run.placement.placed() - 60 * 2048;
    EXPECT_GE(ahead, 0);
    EXPECT_LE(ahead, int64_t(kRate) * CyclePlacement::kAheadMilliseconds / 1000);
  }
}

// When the quantum grows from 256 to 2048, the cycle after the change starts 256 frames after
// the one before but carries 2048, all of which the output plays: none is dropped while sound
// plays, and the count is back on the time once a stretch without sound comes.
TEST(CyclePlacement, AQuantumThatGrowsLosesNoFrameOfSound) {
  Cycles run;
  int64_t start = 0;
  for (; start < 40 * 256; start += 256) run.cycle(start, 256, true);
  run.cycle(start, 2048, true);
  start += 256;  // the change's cycle was timed by the old quantum
  const int64_t firstOfNew = start;
  for (int n = 0; n < 10; ++n, start += 2048) run.cycle(start, 2048, true);
  // Every frame the cycles carried went out, in order.
  EXPECT_EQ(run.out.size(), size_t(40 * 256 + 2048 + 10 * 2048));
  EXPECT_EQ(run.lostOf(firstOfNew, 10 * 2048), 0);
  for (int n = 0; n < 4; ++n, start += 2048) run.cycle(start, 2048, true, false);
  EXPECT_EQ(run.placement.placed(), start);
}

TEST(CyclePlacement, AJitterWithinTheLimitIsLeftAlone) {
  Cycles run;
  for (int64_t n = 0; n < 40; ++n) run.cycle(n * 256 + (n % 2 == 0 ? 100 : -100), 256, true);
  // No silence made up, no frame dropped, after the first.
  EXPECT_EQ(run.out.size(), size_t(100 + 40 * 256));
}
