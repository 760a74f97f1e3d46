// The sum of the apps on the clock's timeline: each input's n-th frame is the timeline's n-th,
// what comes too late or too far ahead is left out, and the clock alone decides how much goes
// out.
#include "platform/hardware/pulse/tap_mix.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "platform/dispatch/dispatch_queue.h"
#include "platform/hardware/pulse/fragment_queue.h"

namespace {

class TapMixTest : public testing::Test {
 protected:
  TapMixTest() {
    auto block = std::make_shared<const IOBlock>([this](const AudioTimeStamp*, const AudioBufferList* input,
                                                        const AudioTimeStamp*, AudioBufferList*, const AudioTimeStamp*) {
      const AudioBuffer& buffer = audioBufferAt(*input, 0);
      const auto* data = static_cast<const float*>(buffer.mData);
      out.insert(out.end(), data, data + buffer.mDataByteSize / sizeof(float));
    });
    fragments = std::make_shared<FragmentQueue>(capture, block, 4, 1000, 100);
    mix = std::make_shared<TapMix>(fragments, /*capacityFrames=*/20, /*delayFrames=*/4, /*maxDelayFrames=*/4);
  }
  std::vector<float> drained() {
    capture.drain();
    return out;
  }

  DispatchQueue capture{"capture", DispatchQueue::NoWorker{}};
  std::vector<float> out;
  std::shared_ptr<FragmentQueue> fragments;
  std::shared_ptr<TapMix> mix;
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

// A tap that comes late loses what it brought too late, once: the mix then waits that much
// longer for every tap, up to its bound, and the clock's count goes on unchanged.
TEST(TapMixDelay, GrowsByWhatATapWasLateUpToItsBound) {
  DispatchQueue capture{"capture", DispatchQueue::NoWorker{}};
  std::vector<float> out;
  auto block = std::make_shared<const IOBlock>([&](const AudioTimeStamp*, const AudioBufferList* input,
                                                   const AudioTimeStamp*, AudioBufferList*, const AudioTimeStamp*) {
    const AudioBuffer& buffer = audioBufferAt(*input, 0);
    const auto* data = static_cast<const float*>(buffer.mData);
    out.insert(out.end(), data, data + buffer.mDataByteSize / sizeof(float));
  });
  auto fragments = std::make_shared<FragmentQueue>(capture, block, 4, 1000, 100);
  auto mix = std::make_shared<TapMix>(fragments, 40, /*delayFrames=*/4, /*maxDelayFrames=*/10);
  auto clock = mix->clock();
  auto input = mix->newInput();
  const std::vector<float> monitor(20, 0.0f);
  clock->pushMixed(monitor.data(), 10, 1);  // frames 0-5 out
  input->pushSilence(2);
  input->pushMixed(stereo({1, 1, 1, 1, 1, 1}).data(), 6, 2);  // frames 2-7: 4 of them too late
  EXPECT_EQ(mix->lateFrames(), 4u);
  EXPECT_EQ(mix->delayFrames(), 8u);
  clock->pushMixed(monitor.data(), 4, 1);  // the clock at 14: nothing more until it is 8 past
  capture.drain();
  EXPECT_EQ(out.size(), 6u);
  clock->pushMixed(monitor.data(), 4, 1);
  capture.drain();
  EXPECT_EQ(out, (std::vector<float>{0, 0, 0, 0, 0, 0, 1, 1, 0, 0}));
  // Another tap, ten frames late: the delay stops at its bound.
  mix->newInput()->pushMixed(stereo(std::vector<float>(12, 1)).data(), 12, 2);
  EXPECT_EQ(mix->delayFrames(), 10u);
}

// Silence of the clock's own for a stretch the server lost (a pause of the process) leaves the
// taps out of step until they have placed themselves again: that lateness grows nothing.
TEST(TapMixDelay, StaysAfterTheClocksOwnLongSilence) {
  DispatchQueue capture{"capture", DispatchQueue::NoWorker{}};
  auto block = std::make_shared<const IOBlock>(
      [](const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*, AudioBufferList*, const AudioTimeStamp*) {});
  auto fragments = std::make_shared<FragmentQueue>(capture, block, 4, 1000, 100);
  auto mix = std::make_shared<TapMix>(fragments, 64, /*delayFrames=*/4, /*maxDelayFrames=*/30);
  auto input = mix->newInput();
  mix->clock()->pushSilence(40);  // a resync: frames 0-35 out
  input->pushMixed(stereo(std::vector<float>(10, 1)).data(), 10, 2);  // frames 0-9, far behind
  EXPECT_EQ(mix->lateFrames(), 10u);
  EXPECT_EQ(mix->delayFrames(), 4u);
  capture.drain();
}

}  // namespace
