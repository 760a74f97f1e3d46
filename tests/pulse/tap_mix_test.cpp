// The sum of the apps on the clock's timeline: each input's n-th frame is the timeline's n-th,
// the clock says how much may go out and a tap that keeps up holds it until it has brought its
// frames; what comes too late or too far ahead is left out.
#include "platform/hardware/pulse/tap_mix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/dispatch/dispatch_queue.h"
#include "platform/hardware/fragment_queue.h"
#include "platform/process/wall_clock.h"

namespace {

class TapMixTest : public testing::Test {
 protected:
  TapMixTest() { make(/*capacityFrames=*/20, /*minDelayFrames=*/4, /*maxWaitFrames=*/4); }
  // A mix whose output is kept in out, with the arrival time of each piece in arrivals.
  void make(size_t capacityFrames, size_t minDelayFrames, size_t maxWaitFrames) {
    auto block = std::make_shared<const IOBlock>([this](const AudioTimeStamp*, const AudioBufferList* input,
                                                        const AudioTimeStamp* inputTime, AudioBufferList*,
                                                        const AudioTimeStamp*) {
      const AudioBuffer& buffer = audioBufferAt(*input, 0);
      const auto* data = static_cast<const float*>(buffer.mData);
      out.insert(out.end(), data, data + buffer.mDataByteSize / sizeof(float));
      arrivals.push_back(inputTime->mHostTime);
    });
    fragments = std::make_shared<FragmentQueue>(capture, block, 4, std::max<size_t>(1000, capacityFrames), 100);
    mix = std::make_shared<TapMix>(fragments, capacityFrames, minDelayFrames, maxWaitFrames);
  }
  std::vector<float> drained() {
    capture.drain();
    return out;
  }

  DispatchQueue capture{"capture", DispatchQueue::NoWorker{}};
  std::vector<float> out;
  std::vector<uint64_t> arrivals;
  std::shared_ptr<FragmentQueue> fragments;
  std::shared_ptr<TapMix> mix;
};

// A mix that waits up to 10 frames for a tap, at least 4 behind the clock.
class TapMixWait : public TapMixTest {
 protected:
  TapMixWait() { make(/*capacityFrames=*/40, /*minDelayFrames=*/4, /*maxWaitFrames=*/10); }
};

// Stereo frames whose average is v.
std::vector<float> stereo(std::vector<float> values) {
  std::vector<float> frames;
  for (float v : values) frames.insert(frames.end(), {v - 0.5f, v + 0.5f});
  return frames;
}

TEST_F(TapMixTest, InputsAddUpWhereTheyBelongAndTheClockAloneSaysHowMuchGoesOut) {
  auto clock = mix->clock();
  auto first = mix->newInput();
  auto second = mix->newInput();
  const std::vector<float> monitor(16, 0.75f);  // what the monitor recorded is never used
  first->pushMixed(stereo({1, 2, 3, 4, 5, 6}).data(), 6, 2);
  second->pushSilence(2);  // joined later: its first frame is the timeline's third
  second->pushMixed(stereo({10, 20}).data(), 2, 2);
  clock->pushMixed(monitor.data(), 8, 2);
  EXPECT_EQ(drained(), (std::vector<float>{1, 2, 13, 24}));  // 8 on the clock, 4 held back
  clock->pushSilence(4);
  EXPECT_EQ(drained(), (std::vector<float>{1, 2, 13, 24, 5, 6, 0, 0}));
  EXPECT_EQ(mix->released(), 8u);
  EXPECT_EQ(mix->lateFrames(), 0u);
}

// The room for what waits grows as a tap brings frames further ahead, keeping what was there.
TEST_F(TapMixTest, TheRoomGrowsForATapFarAheadAndKeepsWhatItHeld) {
  make(/*capacityFrames=*/100000, /*minDelayFrames=*/4, /*maxWaitFrames=*/50000);
  auto clock = mix->clock();
  auto a = mix->newInput();
  auto b = mix->newInput();
  const std::vector<float> ones(20000, 1.0f), twos(20000, 2.0f);
  a->pushMixed(ones.data(), 5000, 1);
  clock->pushSilence(5000);  // b, not yet placed, holds everything back
  EXPECT_TRUE(drained().empty());
  b->pushMixed(twos.data(), 20000, 1);  // far beyond the first room
  a->pushMixed(ones.data(), 15000, 1);
  clock->pushSilence(15000);
  const std::vector<float> mixed = drained();
  ASSERT_EQ(mixed.size(), 19996u);
  EXPECT_EQ(std::count(mixed.begin(), mixed.end(), 3.0f), 19996);
  EXPECT_EQ(mix->lateFrames(), 0u);
}

// Taps that place themselves far ahead of what has gone out (the mix waited for them while
// the server made them) need room for their own frames only: what lies before them is
// silence, sent as such. A later tap that starts earlier still finds its place.
TEST_F(TapMixTest, TapsPlacedFarAheadNeedNoRoomForTheSilenceBeforeThem) {
  make(/*capacityFrames=*/100000, /*minDelayFrames=*/4, /*maxWaitFrames=*/50000);
  auto clock = mix->clock();
  auto a = mix->newInput();
  auto b = mix->newInput();
  clock->pushSilence(30000);  // both being made: nothing goes out
  EXPECT_TRUE(drained().empty());
  const std::vector<float> ones(500, 1.0f), twos(2000, 2.0f);
  a->pushSilence(29000);
  a->pushMixed(ones.data(), 500, 1);
  b->pushSilence(28000);
  b->pushMixed(twos.data(), 2000, 1);
  clock->pushSilence(4);  // up to a, at 29500
  a->pushSilence(500);
  clock->pushSilence(4);  // up to 30000
  const std::vector<float> mixed = drained();
  ASSERT_EQ(mixed.size(), 30000u);
  EXPECT_EQ(std::count(mixed.begin(), mixed.begin() + 28000, 0.0f), 28000);
  EXPECT_EQ(std::count(mixed.begin() + 28000, mixed.begin() + 29000, 2.0f), 1000);
  EXPECT_EQ(std::count(mixed.begin() + 29000, mixed.begin() + 29500, 3.0f), 500);
  EXPECT_EQ(std::count(mixed.begin() + 29500, mixed.end(), 2.0f), 500);
  EXPECT_EQ(mix->lateFrames(), 0u);
  EXPECT_EQ(mix->roomFrames(), TapMix::kFirstRingFrames);
}

TEST_F(TapMixTest, WhatComesTooLateOrTooFarAheadIsLeftOutAndNothingHoldsTheClockBack) {
  auto clock = mix->clock();
  auto late = mix->newInput();
  clock->pushSilence(10);  // 6 frames out; an input that delivers nothing holds nothing back
  EXPECT_EQ(drained().size(), 6u);
  late->pushMixed(stereo({1, 1, 1, 1, 1, 1, 1, 1}).data(), 8, 2);  // frames 0-7: 0-5 are gone
  EXPECT_EQ(mix->lateFrames(), 6u);
  auto ahead = mix->newInput();
  ahead->pushSilence(30);  // beyond the 20 frames the mix holds from what has gone out
  ahead->pushMixed(stereo({9}).data(), 1, 2);
  EXPECT_EQ(mix->lateFrames(), 7u);
  clock->pushSilence(4);
  EXPECT_EQ(drained().size(), 10u);
  EXPECT_EQ(out[6], 1.0f);
  EXPECT_EQ(out[7], 1.0f);
}

// A clock that jumps far ahead (silence for a pause the server dropped) sends what the mix
// holds, then the rest as silence, never a copy of the whole jump.
TEST_F(TapMixTest, AJumpOfTheClockGoesOutAsSilenceBeyondWhatTheMixHolds) {
  auto clock = mix->clock();
  auto input = mix->newInput();
  input->pushMixed(stereo({5, 5}).data(), 2, 2);
  clock->pushSilence(1000);
  EXPECT_EQ(drained().size(), 996u);
  EXPECT_EQ(out[0], 5.0f);
  EXPECT_EQ(out[1], 5.0f);
  for (size_t i = 2; i < out.size(); ++i) ASSERT_EQ(out[i], 0.0f) << i;
  EXPECT_EQ(mix->released(), 996u);
}

// The mix waits for a tap that comes late, up to its bound: nothing it brings in time is lost.
// One that falls further behind (it stopped delivering, or the clock jumped over a pause)
// holds nothing back, and what it brings for moments gone out is left out.
TEST_F(TapMixWait, HoldsForATapThatComesLateUpToItsBound) {
  auto clock = mix->clock();
  auto input = mix->newInput();
  const std::vector<float> monitor(20, 0.0f);
  input->pushSilence(2);
  clock->pushMixed(monitor.data(), 10, 1);  // the tap is at 2: the mix waits there
  EXPECT_EQ(mix->released(), 2u);
  input->pushMixed(stereo({1, 1, 1, 1, 1, 1}).data(), 6, 2);  // frames 2-7, 6 frames after the clock
  clock->pushMixed(monitor.data(), 4, 1);  // the clock at 14: up to the tap
  capture.drain();
  EXPECT_EQ(out, (std::vector<float>{0, 0, 1, 1, 1, 1, 1, 1}));
  EXPECT_EQ(mix->lateFrames(), 0u);
  {
    auto gone = mix->newInput();  // placed, then ended: holds nothing back once gone
    gone->pushSilence(1);
  }
  // The tap stops delivering: the clock waits for it no more than 10 frames.
  clock->pushMixed(monitor.data(), 8, 1);  // at 22: 12 and on may go, the tap is at 8
  EXPECT_EQ(mix->released(), 18u);
  EXPECT_EQ(mix->lagFrames(), 4u);
  input->pushMixed(stereo(std::vector<float>(12, 1)).data(), 12, 2);  // frames 8-19: 8-17 are gone
  EXPECT_EQ(mix->lateFrames(), 10u);
  clock->pushMixed(monitor.data(), 4, 1);  // at 26: the tap keeps up again, and holds at 20
  capture.drain();
  EXPECT_EQ(out.size(), 20u);
  EXPECT_EQ(out[18], 1.0f);
  EXPECT_EQ(out[19], 1.0f);
}

// A tap being made (asked for, not yet placed) holds the mix where it stood then: its first
// frames may belong there. If it never comes, it holds nothing back beyond the wait's bound.
TEST_F(TapMixWait, ATapBeingMadeHoldsTheMixFromWhereItWasAskedFor) {
  auto clock = mix->clock();
  const std::vector<float> monitor(20, 0.0f);
  clock->pushMixed(monitor.data(), 10, 1);
  EXPECT_EQ(mix->released(), 6u);
  auto joining = mix->newInput();
  clock->pushMixed(monitor.data(), 4, 1);  // at 14: held at 6
  EXPECT_EQ(mix->released(), 6u);
  joining->pushSilence(7);  // its first frame played at 7
  joining->pushMixed(stereo({1, 1}).data(), 2, 2);
  clock->pushMixed(monitor.data(), 2, 1);  // at 16: up to the tap, 9
  capture.drain();
  EXPECT_EQ(out, (std::vector<float>{0, 0, 0, 0, 0, 0, 0, 1, 1}));
  EXPECT_EQ(mix->lateFrames(), 0u);
  auto neverComes = mix->newInput();  // held at 9 until the clock is 10 past it
  joining.reset();
  clock->pushMixed(monitor.data(), 2, 1);
  EXPECT_EQ(mix->released(), 9u);
  clock->pushMixed(monitor.data(), 12, 1);  // at 30
  EXPECT_EQ(mix->released(), 26u);
}

// A stretch held for a late tap goes out with the time the clock brought it, not the time it
// went: a burst after a wait is no faster device.
TEST_F(TapMixWait, AStretchHeldForALateTapGoesOutWithTheTimeTheClockBroughtIt) {
  auto clock = mix->clock();
  auto input = mix->newInput();
  input->pushSilence(0);  // placed at the origin
  const std::vector<float> monitor(10, 0.0f);
  const uint64_t before = monotonicNanoseconds();
  clock->pushMixed(monitor.data(), 8, 1);  // held at 0 for the tap
  const uint64_t after = monotonicNanoseconds();
  EXPECT_EQ(mix->released(), 0u);
  while (monotonicNanoseconds() <= after) {
  }
  input->pushMixed(stereo(std::vector<float>(8, 1)).data(), 8, 2);
  clock->pushMixed(monitor.data(), 2, 1);  // 0-5 go out now, all brought by the first push
  capture.drain();
  EXPECT_EQ(mix->released(), 6u);
  ASSERT_FALSE(arrivals.empty());
  for (uint64_t arrival : arrivals) {
    EXPECT_GE(arrival, before);
    EXPECT_LE(arrival, after);
  }
}

// Taps that keep time move the timeline as the clock does: the clock may rest while one
// delivers, and is told when to rest and when to run again; a second tap that comes and goes
// while the first keeps time changes neither.
TEST_F(TapMixWait, TapsThatKeepTimeLetTheClockRestWhileOneDelivers) {
  std::vector<bool> notices;
  mix->letTapsKeepTime([&](bool keeping) { notices.push_back(keeping); });
  auto clock = mix->clock();
  const std::vector<float> monitor(20, 0.0f);
  clock->pushMixed(monitor.data(), 6, 1);  // 0-1 go out (4 behind the clock)
  auto a = mix->newInput();
  EXPECT_TRUE(notices.empty()) << "a tap being made keeps no time";
  a->pushSilence(6);  // placed where the clock stood
  a->pushMixed(stereo({1, 2, 3, 4, 5, 6}).data(), 6, 2);
  EXPECT_EQ(notices, (std::vector<bool>{true}));
  EXPECT_EQ(mix->clockFrames(), 12u);
  EXPECT_EQ(drained(), (std::vector<float>{0, 0, 0, 0, 0, 0, 1, 2}));  // 4 behind the tap
  {
    auto b = mix->newInput();
    b->pushSilence(12);
    b->pushMixed(stereo({10, 10}).data(), 2, 2);  // ahead of a: moves the timeline to 14
    EXPECT_EQ(mix->clockFrames(), 14u);
  }
  a->pushMixed(stereo({7, 8}).data(), 2, 2);  // 8-9 out: a has brought 14
  EXPECT_EQ(drained(), (std::vector<float>{0, 0, 0, 0, 0, 0, 1, 2, 3, 4}));
  EXPECT_EQ(notices, (std::vector<bool>{true}));
  clock->pushMixed(monitor.data(), 10, 1);  // the clock's frames up to where the taps were move nothing
  EXPECT_EQ(mix->clockFrames(), 16u);
  a.reset();
  EXPECT_EQ(notices, (std::vector<bool>{true, false}));
  clock->pushMixed(monitor.data(), 4, 1);  // the clock keeps time again
  EXPECT_EQ(mix->clockFrames(), 20u);
  EXPECT_EQ(drained(), (std::vector<float>{0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 17, 18, 0, 0}));
  EXPECT_EQ(mix->lateFrames(), 0u);
}

}  // namespace
