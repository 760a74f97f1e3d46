/*
 * Checks the two ways a PCMBuffer gets its memory. A borrowing buffer points at the sample memory
 * named by an AudioBufferList, provided the list fits the format, and can be pointed at another
 * list with rebind(). An owning buffer is made with a capacity, starts empty and zeroed, and can
 * be cleared for another use with reuse(). BufferList builds the lists for the borrowing cases;
 * the sample arrays stay with the test and must outlive the buffers that point at them.
 */
#include "platform/formats/pcm_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// An AudioBufferList of any length in owned storage.
class BufferList {
 public:
  // Copies the AudioBuffer records, not the samples: the mData pointers still refer to the
  // caller's arrays.
  explicit BufferList(std::vector<AudioBuffer> buffers)
      : storage_(audioBufferListSize(uint32_t(buffers.size()))) {
    list()->mNumberBuffers = uint32_t(buffers.size());
    for (uint32_t i = 0; i < buffers.size(); ++i) audioBufferAt(*list(), i) = buffers[i];
  }
  AudioBufferList* list() { return reinterpret_cast<AudioBufferList*>(storage_.data()); }

 private:
  // max_align_t elements make the start of the storage suitably aligned for the cast in list(),
  // including the pointers inside the records.
  std::vector<std::max_align_t> storage_;
};

// The sample rate is fixed at 48000; no expectation in these tests depends on it.
std::shared_ptr<const AudioFormat> format(CommonFormat common, uint32_t channels, bool interleaved) {
  return AudioFormat::make(common, 48000, channels, interleaved);
}

struct BorrowCase {
  std::string name;
  std::shared_ptr<const AudioFormat> format;
  std::vector<AudioBuffer> buffers;
  bool accepted;
  // Compared only for accepted lists, so the refused rows leave it out.
  uint32_t frames = 0;
};

TEST(PCMBufferTest, BorrowingFitsTheListToTheFormat) {
  uint8_t a[96] = {};
  uint8_t b[96] = {};
  auto stereo = format(CommonFormat::pcmFloat32, 2, true);
  auto separate = format(CommonFormat::pcmFloat32, 2, false);
  auto mono16 = format(CommonFormat::pcmInt16, 1, true);
  AudioStreamBasicDescription noFrameBytes = stereo->streamDescription();
  // Constructing the format directly, without AudioFormat::make(), gives one with zero bytes per
  // frame, by which a byte count cannot be divided.
  noFrameBytes.mBytesPerFrame = 0;
  auto handBuilt = std::make_shared<const AudioFormat>(noFrameBytes, CommonFormat::pcmFloat32);
  // Frames are bytes divided by bytes per frame. Interleaved float stereo has 2 * 4 = 8, so 96
  // bytes are 12 frames and 12 bytes are one and a half, which is refused. Separate float channels
  // have 4 per buffer, so 96 bytes are 24 frames, and 92 in the second buffer would be 23, which
  // disagrees.
  const BorrowCase cases[] = {
      {"interleaved stereo, whole frames", stereo, {{2, 96, a}}, true, 12},
      {"separate stereo, one buffer per channel", separate, {{1, 96, a}, {1, 96, b}}, true, 24},
      {"int16 mono, odd frame count", mono16, {{1, 6, a}}, true, 3},
      {"channel count in the record not examined", mono16, {{0, 4, a}}, true, 2},
      {"no bytes, no data", stereo, {{2, 0, nullptr}}, true, 0},
      {"part of a frame", stereo, {{2, 12, a}}, false},
      {"separate buffers of unequal size", separate, {{1, 96, a}, {1, 92, b}}, false},
      {"one buffer for a separate format", separate, {{2, 96, a}}, false},
      {"two buffers for an interleaved format", stereo, {{2, 48, a}, {2, 48, b}}, false},
      {"bytes but no data", stereo, {{2, 8, nullptr}}, false},
      {"second buffer without data", separate, {{1, 8, a}, {1, 8, nullptr}}, false},
      {"no buffers", stereo, {}, false},
      {"no format", nullptr, {{2, 96, a}}, false},
      {"hand-built format without bytes per frame", handBuilt, {{2, 96, a}}, false},
  };
  for (const BorrowCase& c : cases) {
    SCOPED_TRACE(c.name);
    BufferList list(c.buffers);
    auto buffer = PCMBuffer::borrowing(c.format, list.list());
    ASSERT_EQ(buffer != nullptr, c.accepted);
    // A borrowing buffer of the same format, pointed at this list instead of its own: the
    // same answer, and a refused list leaves it as it was.
    if (c.format && c.format->bytesPerFrame() != 0) {
      uint8_t first[192] = {};
      // One buffer per entry the format calls for, each holding 4 frames: 32 bytes for interleaved
      // float stereo, 16 for one separate channel. That 4 is the length expected to survive a
      // refused rebind().
      std::vector<AudioBuffer> whole(c.format->bufferCount(), AudioBuffer{1, 4 * c.format->bytesPerFrame(), first});
      BufferList firstList(whole);
      auto again = PCMBuffer::borrowing(c.format, firstList.list());
      ASSERT_NE(again, nullptr);
      EXPECT_EQ(again->rebind(list.list()), c.accepted);
      EXPECT_EQ(again->frameLength(), c.accepted ? c.frames : 4u);
      EXPECT_EQ(again->data(0), c.accepted ? (c.buffers.empty() ? nullptr : c.buffers[0].mData) : first);
    }
    if (!buffer) continue;
    EXPECT_EQ(buffer->frameLength(), c.frames);
    EXPECT_EQ(buffer->frameCapacity(), c.frames);
    for (uint32_t i = 0; i < c.buffers.size(); ++i) EXPECT_EQ(buffer->data(i), c.buffers[i].mData);
    // An index just past the last buffer gives null rather than reading beyond the list.
    EXPECT_EQ(buffer->data(uint32_t(c.buffers.size())), nullptr);
  }
  EXPECT_EQ(PCMBuffer::borrowing(stereo, nullptr), nullptr);
}

TEST(PCMBufferTest, BorrowedMemoryIsSharedNotCopied) {
  int16_t left[4] = {1, 2, 3, 4};
  int16_t right[4] = {5, 6, 7, 8};
  BufferList list({{1, sizeof left, left}, {1, sizeof right, right}});
  auto buffer = PCMBuffer::borrowing(format(CommonFormat::pcmInt16, 2, false), list.list());
  ASSERT_NE(buffer, nullptr);
  int16_t* const* channels = buffer->int16ChannelData();
  ASSERT_NE(channels, nullptr);
  EXPECT_EQ(channels[0], left);
  EXPECT_EQ(channels[1], right);
  // Writes go both ways: one through the caller's array is seen through the buffer, and the next
  // through the buffer is seen in the array.
  right[2] = -7;
  EXPECT_EQ(channels[1][2], -7);
  channels[0][0] = 100;
  EXPECT_EQ(left[0], 100);
}

TEST(PCMBufferTest, OwnedStorageStartsEmptyAndZeroed) {
  auto buffer = PCMBuffer::withCapacity(format(CommonFormat::pcmInt16, 1, true), 235);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(buffer->frameCapacity(), 235u);
  EXPECT_EQ(buffer->frameLength(), 0u);
  int16_t* const* channels = buffer->int16ChannelData();
  ASSERT_NE(channels, nullptr);
  for (uint32_t i = 0; i < 235; ++i) ASSERT_EQ(channels[0][i], 0) << i;
  channels[0][234] = -1;  // the last frame is inside the storage (ASan would object otherwise)

  buffer->setFrameLength(100);
  EXPECT_EQ(buffer->frameLength(), 100u);
  // A length above the capacity is cut to it, not refused: 236 becomes 235.
  buffer->setFrameLength(236);
  EXPECT_EQ(buffer->frameLength(), 235u);
}

// Storage used again is as fresh storage of that capacity: empty and zeroed; it never
// grows, and a borrowing buffer has none to use.
TEST(PCMBufferTest, OwnedStorageUsedAgainIsEmptyAndZeroed) {
  auto buffer = PCMBuffer::withCapacity(format(CommonFormat::pcmInt16, 2, false), 100);
  ASSERT_NE(buffer, nullptr);
  int16_t* const* channels = buffer->int16ChannelData();
  channels[0][0] = 5;
  // Frame 39 is the last one within the coming capacity of 40, so the second channel is checked
  // for zeroing right up to its end.
  channels[1][39] = 6;
  buffer->setFrameLength(80);
  ASSERT_TRUE(buffer->reuse(40));
  EXPECT_EQ(buffer->frameCapacity(), 40u);
  EXPECT_EQ(buffer->frameLength(), 0u);
  EXPECT_EQ(channels[0][0], 0);
  EXPECT_EQ(channels[1][39], 0);
  buffer->setFrameLength(60);
  EXPECT_EQ(buffer->frameLength(), 40u);
  // The limit is the capacity the storage was made with, not the current one: 100 fits again after
  // 40, while 101 is refused and leaves the capacity at 100.
  EXPECT_TRUE(buffer->reuse(100));
  EXPECT_FALSE(buffer->reuse(101));
  EXPECT_EQ(buffer->frameCapacity(), 100u);

  int16_t samples[4] = {};
  BufferList list({{1, sizeof samples, samples}});
  auto borrowed = PCMBuffer::borrowing(format(CommonFormat::pcmInt16, 1, true), list.list());
  ASSERT_NE(borrowed, nullptr);
  EXPECT_FALSE(borrowed->reuse(2));
  EXPECT_FALSE(buffer->rebind(list.list()));
}

TEST(PCMBufferTest, OwnedSeparateChannelsDoNotOverlap) {
  auto buffer = PCMBuffer::withCapacity(format(CommonFormat::pcmInt16, 3, false), 10);
  ASSERT_NE(buffer, nullptr);
  int16_t* const* channels = buffer->int16ChannelData();
  ASSERT_NE(channels, nullptr);
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(buffer->data(uint32_t(c)), channels[c]);
    // Every channel is filled before any is read back, and no value repeats (0 to 9, 100 to 109,
    // 200 to 209), so an overlap would show as a wrong sample.
    for (int i = 0; i < 10; ++i) channels[c][i] = int16_t(c * 100 + i);
  }
  for (int c = 0; c < 3; ++c) {
    for (int i = 0; i < 10; ++i) EXPECT_EQ(channels[c][i], c * 100 + i);
  }
}

TEST(PCMBufferTest, Int16DataOnlyForInt16Formats) {
  const CommonFormat others[] = {CommonFormat::pcmFloat32, CommonFormat::pcmFloat64, CommonFormat::pcmInt32};
  for (CommonFormat common : others) {
    auto buffer = PCMBuffer::withCapacity(format(common, 2, true), 8);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->int16ChannelData(), nullptr);
    // The format has no int16 view, but its storage exists and is reachable as untyped data.
    EXPECT_NE(buffer->mutableData(0), nullptr);
  }
}

TEST(PCMBufferTest, CapacityEdges) {
  auto empty = PCMBuffer::withCapacity(format(CommonFormat::pcmInt16, 1, true), 0);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->frameCapacity(), 0u);
  // Zero capacity still yields a buffer, whose length then cannot rise above 0.
  empty->setFrameLength(5);
  EXPECT_EQ(empty->frameLength(), 0u);

  EXPECT_EQ(PCMBuffer::withCapacity(nullptr, 10), nullptr);
  // 2^27 channels of 8 bytes, 2^32 - 1 frames: far beyond any machine.
  auto huge = AudioFormat::make(CommonFormat::pcmFloat64, 48000, 1u << 27, true);
  // withCapacity() also returns null for a null format, so this makes sure the refusal below comes
  // from the size.
  ASSERT_NE(huge, nullptr);
  // 2^30 bytes per frame times 2^32 - 1 frames is just under 2^62 bytes. Cut to 32 bits the
  // product would be 3 GiB, which might be allocated and be far too small for the capacity
  // claimed.
  EXPECT_EQ(PCMBuffer::withCapacity(huge, UINT32_MAX), nullptr);
}

}  // namespace
