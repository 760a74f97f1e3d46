// The hand-over to the capture queue: order, holes, the bounded backlog with its silence, stop.
#include "platform/hardware/fragment_queue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "platform/dispatch/dispatch_queue.h"
#include "platform/process/wall_clock.h"

namespace {

// Frames are int32 "sample numbers" so that order and gaps are visible; 0 is silence.
struct Recorder {
  std::vector<int32_t> frames;
  std::vector<size_t> callSizes;
  std::vector<double> sampleTimes;

  IOBlock block() {
    return [this](const AudioTimeStamp* now, const AudioBufferList* input, const AudioTimeStamp*, AudioBufferList*,
                  const AudioTimeStamp*) {
      ASSERT_EQ(input->mNumberBuffers, 1u);
      const AudioBuffer& buffer = audioBufferAt(*input, 0);
      size_t count = buffer.mDataByteSize / 4;
      const auto* data = static_cast<const int32_t*>(buffer.mData);
      frames.insert(frames.end(), data, data + count);
      callSizes.push_back(count);
      sampleTimes.push_back(now->mSampleTime);
    };
  }
};

std::vector<int32_t> numbered(int32_t first, size_t count) {
  std::vector<int32_t> frames(count);
  for (size_t i = 0; i < count; ++i) frames[i] = first + int32_t(i);
  return frames;
}

void pushFrames(FragmentQueue& queue, const std::vector<int32_t>& frames) {
  queue.push(frames.data(), frames.size() * sizeof(int32_t));
}

struct Step {
  enum Kind { frames, silence } kind;
  int32_t first;  // first sample number, for frames
  size_t count;
};

struct QueueCase {
  const char* name;
  size_t capacity;
  size_t silenceChunk;
  std::vector<Step> steps;  // pushed while the capture queue is held up
  std::vector<int32_t> expected;
  uint64_t dropped;
};

std::vector<int32_t> concat(std::initializer_list<std::vector<int32_t>> parts) {
  std::vector<int32_t> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

class FragmentQueueCases : public testing::TestWithParam<QueueCase> {};

TEST_P(FragmentQueueCases, DeliversInOrderWithSilenceForHolesAndDrops) {
  const QueueCase& c = GetParam();
  DispatchQueue capture("capture", DispatchQueue::NoWorker{});
  Recorder recorder;
  auto queue = std::make_shared<FragmentQueue>(capture, std::make_shared<const IOBlock>(recorder.block()), 4,
                                               c.capacity, c.silenceChunk);
  size_t pushed = 0;
  for (const Step& step : c.steps) {
    if (step.kind == Step::frames) {
      pushFrames(*queue, numbered(step.first, step.count));
    } else {
      queue->pushSilence(step.count);
    }
    pushed += step.count;
  }
  capture.drain();

  EXPECT_EQ(recorder.frames, c.expected);
  EXPECT_EQ(queue->droppedFrames(), c.dropped);
  // The count of frames delivered always matches the count recorded.
  EXPECT_EQ(queue->deliveredFrames(), pushed);
  EXPECT_EQ(queue->waitingFrames(), 0u);
  for (size_t size : recorder.callSizes) EXPECT_LE(size, std::max<size_t>(c.silenceChunk, 10));
  // Sample times run on without gaps.
  double expectedTime = 0;
  for (size_t i = 0; i < recorder.callSizes.size(); ++i) {
    EXPECT_EQ(recorder.sampleTimes[i], expectedTime);
    expectedTime += double(recorder.callSizes[i]);
  }
}

INSTANTIATE_TEST_SUITE_P(
    , FragmentQueueCases,
    testing::Values(
        QueueCase{"within_capacity", 100, 10, {{Step::frames, 1, 10}, {Step::frames, 11, 10}}, numbered(1, 20), 0},
        QueueCase{"hole_becomes_silence_in_place",
                  100,
                  10,
                  {{Step::frames, 1, 5}, {Step::silence, 0, 3}, {Step::frames, 6, 5}},
                  concat({numbered(1, 5), std::vector<int32_t>(3, 0), numbered(6, 5)}),
                  0},
        QueueCase{"long_hole_goes_out_in_pieces",
                  100,
                  4,
                  {{Step::silence, 0, 10}, {Step::frames, 1, 2}},
                  concat({std::vector<int32_t>(10, 0), numbered(1, 2)}),
                  0},
        QueueCase{"oldest_dropped_and_replaced_by_silence_first",
                  20,
                  10,
                  {{Step::frames, 1, 10}, {Step::frames, 11, 10}, {Step::frames, 21, 10}, {Step::frames, 31, 10}},
                  concat({std::vector<int32_t>(20, 0), numbered(21, 20)}),
                  20},
        QueueCase{"silence_takes_no_room",
                  10,
                  10,
                  {{Step::silence, 0, 8}, {Step::frames, 1, 10}},
                  concat({std::vector<int32_t>(8, 0), numbered(1, 10)}),
                  0},
        // Owed silence longer than the whole backlog (a resync after a pause) goes after the
        // audio already waiting, never instead of it.
        QueueCase{"long_silence_never_evicts_audio_ahead",
                  20,
                  10,
                  {{Step::frames, 1, 10}, {Step::silence, 0, 50}, {Step::frames, 11, 10}},
                  concat({numbered(1, 10), std::vector<int32_t>(50, 0), numbered(11, 10)}),
                  0},
        QueueCase{"audio_over_capacity_becomes_silence_where_it_stood",
                  20,
                  100,
                  {{Step::frames, 1, 10}, {Step::silence, 0, 5}, {Step::frames, 11, 10}, {Step::frames, 21, 10}},
                  concat({std::vector<int32_t>(15, 0), numbered(11, 20)}),
                  10},
        QueueCase{"fragment_larger_than_capacity_is_dropped_whole",
                  5,
                  10,
                  {{Step::frames, 1, 8}},
                  std::vector<int32_t>(8, 0),
                  8}),
    [](const testing::TestParamInfo<QueueCase>& info) { return std::string(info.param.name); });

TEST(FragmentQueue, DropsOnlyWhatWaitsWhileTheBlockIsHeldUpAndCatchesUpAfter) {
  // The first delivery is under way (the block runs) when more arrives than the backlog holds.
  DispatchQueue capture("capture", DispatchQueue::NoWorker{});
  std::vector<int32_t> frames;
  std::shared_ptr<FragmentQueue> queue;
  bool first = true;
  IOBlock block = [&](const AudioTimeStamp*, const AudioBufferList* input, const AudioTimeStamp*, AudioBufferList*,
                      const AudioTimeStamp*) {
    const AudioBuffer& buffer = audioBufferAt(*input, 0);
    const auto* data = static_cast<const int32_t*>(buffer.mData);
    frames.insert(frames.end(), data, data + buffer.mDataByteSize / 4);
    if (first) {
      first = false;
      for (int32_t n = 11; n <= 51; n += 10) pushFrames(*queue, numbered(n, 10));  // 50 frames, room for 20
    }
  };
  queue = std::make_shared<FragmentQueue>(capture, std::make_shared<const IOBlock>(block), 4, 20, 100);
  pushFrames(*queue, numbered(1, 10));
  capture.drain();
  EXPECT_EQ(frames, concat({numbered(1, 10), std::vector<int32_t>(30, 0), numbered(41, 20)}));
  EXPECT_EQ(queue->droppedFrames(), 30u);
}

TEST(FragmentQueue, StopEndsDeliveryAndReleasesTheBlockEvenFromInsideIt) {
  DispatchQueue capture("capture", DispatchQueue::NoWorker{});
  std::shared_ptr<FragmentQueue> queue;
  int calls = 0;
  auto block = std::make_shared<const IOBlock>([&](const AudioTimeStamp*, const AudioBufferList*,
                                                   const AudioTimeStamp*, AudioBufferList*, const AudioTimeStamp*) {
    ++calls;
    queue->stop();  // as a failed write's teardown does, on the capture queue
  });
  std::weak_ptr<const IOBlock> watch = block;
  queue = std::make_shared<FragmentQueue>(capture, std::move(block), 4, 100, 10);
  pushFrames(*queue, numbered(1, 4));
  pushFrames(*queue, numbered(5, 4));
  capture.drain();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(watch.expired());  // the delivery's own reference went when the call returned
  pushFrames(*queue, numbered(9, 4));
  capture.drain();
  EXPECT_EQ(calls, 1);
}

// The hand-off's thread runs one small piece at most; a large one, and whatever follows the
// first, go to the capture queue, so that a backlog never keeps that thread busy (or blocked
// in the block's write).
TEST(FragmentQueue, DeliverHereRunsOneSmallPieceAndLeavesTheRestToTheQueue) {
  DispatchQueue capture("capture", DispatchQueue::NoWorker{});
  Recorder recorder;
  auto queue = std::make_shared<FragmentQueue>(capture, std::make_shared<const IOBlock>(recorder.block()), 4, 1000,
                                               100, /*inlineMaxFrames=*/10);
  std::shared_ptr<FragmentQueue> handedOff;
  queue->setHandOff([&](std::shared_ptr<FragmentQueue> q) { handedOff = std::move(q); });

  // Two pieces too long to join.
  pushFrames(*queue, numbered(1, 5));
  pushFrames(*queue, numbered(6, 6));
  ASSERT_TRUE(handedOff);
  handedOff->deliverHere();
  EXPECT_EQ(recorder.frames, numbered(1, 5));  // one piece here, the other waits for the queue
  capture.drain();
  EXPECT_EQ(recorder.frames, numbered(1, 11));

  handedOff.reset();
  pushFrames(*queue, numbered(12, 20));  // larger than a piece run here may be
  ASSERT_TRUE(handedOff);
  handedOff->deliverHere();
  EXPECT_EQ(recorder.frames.size(), 11u);
  capture.drain();
  EXPECT_EQ(recorder.frames, numbered(1, 31));
}

// A piece pushed while one alone waits (the rest of a fragment the server split, a ring's wrap)
// joins it, up to what an inline delivery may take: one call, with the later arrival. Behind a
// backlog, or past that size, pieces stay apart.
TEST(FragmentQueue, PiecesPushedTogetherJoinUpToAnInlineDeliverysWorth) {
  DispatchQueue capture("capture", DispatchQueue::NoWorker{});
  Recorder recorder;
  std::vector<uint64_t> arrivals;
  IOBlock record = recorder.block();
  auto block = std::make_shared<const IOBlock>([&](const AudioTimeStamp* now, const AudioBufferList* input,
                                                   const AudioTimeStamp* inputTime, AudioBufferList* output,
                                                   const AudioTimeStamp* outputTime) {
    arrivals.push_back(inputTime->mHostTime);
    record(now, input, inputTime, output, outputTime);
  });
  auto queue = std::make_shared<FragmentQueue>(capture, block, 4, 1000, 100, /*inlineMaxFrames=*/10);
  const uint64_t t = monotonicNanoseconds();
  queue->push(numbered(1, 3).data(), 3 * sizeof(int32_t), t);
  queue->push(numbered(4, 4).data(), 4 * sizeof(int32_t), t + 1000);
  queue->push(numbered(8, 4).data(), 4 * sizeof(int32_t), t + 2000);  // 11 frames: past the size
  queue->push(numbered(12, 2).data(), 2 * sizeof(int32_t), t + 3000);  // two wait: a backlog
  queue->pushSilence(2);
  queue->push(numbered(16, 2).data(), 2 * sizeof(int32_t), t + 4000);  // after silence
  capture.drain();
  EXPECT_EQ(recorder.frames, concat({numbered(1, 13), {0, 0}, numbered(16, 2)}));
  EXPECT_EQ(recorder.callSizes, (std::vector<size_t>{7, 4, 2, 2, 2}));
  EXPECT_EQ(arrivals.front(), t + 1000);
  // What arrived earlier, pushed now with what arrived later, keeps the later arrival.
  queue->push(numbered(18, 1).data(), sizeof(int32_t), t + 9000);
  queue->push(numbered(19, 1).data(), sizeof(int32_t), t + 5000);
  capture.drain();
  EXPECT_EQ(arrivals.back(), t + 9000);
  EXPECT_EQ(recorder.callSizes.back(), 2u);
}

// Recorded pieces carry the time they arrived, however long they waited; made-up silence
// carries no host time.
TEST(FragmentQueue, InputTimeIsTheArrivalOfRecordedAudioOnly) {
  DispatchQueue capture("capture", DispatchQueue::NoWorker{});
  std::vector<AudioTimeStamp> inputTimes;
  std::vector<uint64_t> deliveredAt;
  IOBlock block = [&](const AudioTimeStamp* now, const AudioBufferList*, const AudioTimeStamp* inputTime,
                      AudioBufferList*, const AudioTimeStamp*) {
    inputTimes.push_back(*inputTime);
    deliveredAt.push_back(now->mHostTime);
  };
  auto queue = std::make_shared<FragmentQueue>(capture, std::make_shared<const IOBlock>(block), 4, 1000, 100);
  pushFrames(*queue, numbered(1, 4));
  queue->pushSilence(4);
  timespec pause{0, 20 * 1000 * 1000};
  nanosleep(&pause, nullptr);  // the pieces wait a known time before delivery
  capture.drain();
  ASSERT_EQ(inputTimes.size(), 2u);
  EXPECT_EQ(inputTimes[0].mFlags, kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid);
  EXPECT_GE(deliveredAt[0] - inputTimes[0].mHostTime, 20u * 1000 * 1000);
  EXPECT_EQ(inputTimes[1].mFlags, kAudioTimeStampSampleTimeValid);
  EXPECT_EQ(inputTimes[1].mSampleTime, 4.0);
}

}  // namespace

namespace {

// Interleaved frames mixed to one channel: the average of the channels, whatever their count,
// so that a sound in every channel keeps its level and full scale never clips.
TEST(FragmentQueue, PushMixedHandsOnTheAverageOfTheChannels) {
  struct MixCase {
    uint32_t channels;
    std::vector<float> interleaved;
    std::vector<float> expected;
  } cases[] = {
      {1, {0.25f, -1.0f}, {0.25f, -1.0f}},
      {2, {1.0f, 1.0f, -1.0f, -1.0f, 0.5f, 0.0f, 0.5f, -0.5f}, {1.0f, -1.0f, 0.25f, 0.0f}},
      {3, {0.3f, 0.3f, 0.3f, 0.9f, 0.0f, 0.0f}, {0.3f, 0.3f}},
  };
  for (const MixCase& c : cases) {
    DispatchQueue capture("capture", DispatchQueue::NoWorker{});
    std::vector<float> out;
    IOBlock block = [&](const AudioTimeStamp*, const AudioBufferList* input, const AudioTimeStamp*, AudioBufferList*,
                        const AudioTimeStamp*) {
      const AudioBuffer& buffer = audioBufferAt(*input, 0);
      const auto* data = static_cast<const float*>(buffer.mData);
      out.insert(out.end(), data, data + buffer.mDataByteSize / 4);
    };
    auto queue = std::make_shared<FragmentQueue>(capture, std::make_shared<const IOBlock>(block), 4, 4800, 480);
    queue->pushMixed(c.interleaved.data(), c.interleaved.size() / c.channels, c.channels);
    capture.drain();
    ASSERT_EQ(out.size(), c.expected.size()) << c.channels << " channels";
    for (size_t i = 0; i < out.size(); ++i) EXPECT_FLOAT_EQ(out[i], c.expected[i]) << c.channels << " channels, frame " << i;
  }
}

}  // namespace
