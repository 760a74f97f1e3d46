#include "platform/hardware/pipewire/cycle_placement.h"

#include <algorithm>
#include <cstdlib>

CyclePlacement::Step CyclePlacement::place(const Cycle& cycle) {
  Step step;
  const bool timed = cycle.dueFrame.has_value();
  const int64_t error = timed ? *cycle.dueFrame - placed_ - cycle.heldByResampler : 0;
  if (cycle.silentLink && timed && cycle.frames > 0) {
    step.silenceBefore = std::max<int64_t>(error, 0);
    step.handOnFrames = false;
    placed_ += step.silenceBefore;
    placedFirst_ = true;
    heldBack_ = true;
    errorCycles_ = 0;
    return step;
  }
  int64_t offset = 0;  // > 0: silence first; < 0: frames of this cycle dropped
  if (!placedFirst_ || (heldBack_ && error > 0)) {
    // The first cycle, or the first after silence held back: the silence up to it.
    offset = error;
    placedFirst_ = true;
    errorCycles_ = 0;
  } else if (timed && std::abs(error) > int64_t(rate_) * kResyncMilliseconds / 1000) {
    const bool sameWay = errorCycles_ == 0 || (error > 0) == (smallestError_ > 0);
    if (errorCycles_ == 0 || !sameWay || std::abs(error) < std::abs(smallestError_)) smallestError_ = error;
    errorCycles_ = sameWay ? errorCycles_ + 1 : 1;
    const bool farAhead = -smallestError_ > int64_t(rate_) * kAheadMilliseconds / 1000;
    if (errorCycles_ >= kResyncCycles && (smallestError_ > 0 || !cycle.sound || farAhead)) {
      offset = smallestError_;
      errorCycles_ = 0;
    }
  } else {
    errorCycles_ = 0;
  }
  heldBack_ = false;
  if (offset > 0) step.silenceBefore = offset;
  if (offset < 0) step.dropFirst = std::min(cycle.frames, -offset);  // the rest, if any, is found again later
  placed_ += step.silenceBefore + cycle.frames - step.dropFirst;
  return step;
}
