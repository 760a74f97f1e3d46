// Where each graph cycle's frames go on the capture's timeline.
//
// A cycle's first frame belongs where the cycle's time (the driver's, since the timeline's
// origin) says, less what the resampler still holds of earlier cycles. The first cycle is
// placed there, with silence before it. After that the count is left alone while it stays
// within kResyncMilliseconds of where the cycles belong; when kResyncCycles cycles in a row
// find it further off the same way, the smallest gap is closed: silence for cycles the graph
// skipped (our process was stopped, an app linked into the node was late), or frames dropped
// when the count ran ahead. What was skipped so becomes silence of its own length, and what
// follows keeps its place and its phase.
//
// A count ahead is closed only by dropping frames without sound, unless it is further ahead
// than kAheadMilliseconds: when the graph's quantum grows, the cycle after the change starts
// by the old quantum's time but carries the new quantum's frames (every frame of which the
// output plays), so the count runs ahead by the difference while nothing was lost; those
// frames are kept, and the count comes back to the time in the next stretch of silence (or by
// the opposite step when the quantum shrinks again).
//
// A cycle that nothing is linked into is silence, and goes out up to its own start only: the
// rest is held back until a later cycle says that time has passed. So a change of driver (the
// first app that plays moves the node onto the output's driver, whose cycles run in a phase of
// their own) never finds the place of the first app's first cycle already taken by silence,
// and never drops the start of that app to make room.
#pragma once

#include <cstdint>
#include <optional>

class CyclePlacement {
 public:
  // The graph's cycle times are the driver's own and steady, so an error of a few
  // milliseconds is real, and closed once seen on two cycles in a row.
  static constexpr uint32_t kResyncMilliseconds = 5;
  static constexpr uint32_t kResyncCycles = 2;
  static constexpr uint32_t kAheadMilliseconds = 200;

  struct Cycle {
    std::optional<int64_t> dueFrame;  // where its time says its first frame belongs; nothing: untimed
    int64_t frames = 0;               // what it hands on, at the capture's rate
    bool silentLink = false;          // nothing is linked: its frames are silence
    bool sound = false;               // its frames are not all zero
    int64_t heldByResampler = 0;      // frames of earlier cycles still in the resampler
  };
  struct Step {
    int64_t silenceBefore = 0;  // frames of silence to hand on first
    int64_t dropFirst = 0;      // of the cycle's frames, dropped from its start
    bool handOnFrames = true;   // false: the cycle's frames are held back (silence)
  };

  explicit CyclePlacement(uint32_t rate) : rate_(rate) {}

  // What to hand on for this cycle; the count moves on by what it says.
  Step place(const Cycle& cycle);
  // Frames handed on since the origin, silence included.
  int64_t placed() const { return placed_; }

 private:
  const uint32_t rate_;
  bool placedFirst_ = false;
  bool heldBack_ = false;  // the last cycle was silence, placed up to its start only
  int64_t placed_ = 0;
  int64_t smallestError_ = 0;
  uint32_t errorCycles_ = 0;
};
