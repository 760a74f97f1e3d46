/*
 * Copies recorded frames into fragments and hands them to an IOBlock in push order. The push
 * functions build a fragment and pass it to append(), which starts a delivery only if none is
 * scheduled; deliver() then loops until nothing is left. mutex_ guards the queue, the counters and
 * the spare buffers, but is let go for copying, mixing and the block call. Frames dropped for lack
 * of room come out as silence, so sample times keep step with what was pushed. After stop(),
 * pushes are ignored.
 */
#include "platform/hardware/pulse/fragment_queue.h"

#include <time.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/dispatch/dispatch_queue.h"

namespace {

uint64_t monotonicNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return uint64_t(now.tv_sec) * 1000000000u + uint64_t(now.tv_nsec);
}

}  // namespace

// A zero bytesPerFrame would divide by zero in push(), and a zero silence chunk would leave
// deliver() looping over owed silence without shrinking it. silence_ is sized from both clamped
// values, so it must be declared after them.
FragmentQueue::FragmentQueue(DispatchQueue& queue, std::shared_ptr<const IOBlock> block, uint32_t bytesPerFrame,
                             size_t capacityFrames, size_t silenceChunkFrames)
    : queue_(queue),
      bytesPerFrame_(bytesPerFrame == 0 ? 1 : bytesPerFrame),
      capacityFrames_(capacityFrames),
      silenceChunkFrames_(std::max<size_t>(silenceChunkFrames, 1)),
      silence_(silenceChunkFrames_ * bytesPerFrame_, 0),
      block_(std::move(block)) {}

namespace {
// Spare buffers kept for reuse: enough for the usual few in flight, not a backlog's worth.
constexpr size_t kMaxSpareBuffers = 8;
}  // namespace

// Lock held, as for giveBack(). With no spare the result is empty, and the caller's assign() or
// resize() allocates.
std::vector<uint8_t> FragmentQueue::takeBuffer() {
  if (spare_.empty()) return {};
  std::vector<uint8_t> buffer = std::move(spare_.back());
  spare_.pop_back();
  return buffer;
}

void FragmentQueue::giveBack(std::vector<uint8_t> buffer) {
  if (buffer.capacity() != 0 && spare_.size() < kMaxSpareBuffers) spare_.push_back(std::move(buffer));
}

void FragmentQueue::push(const void* data, size_t bytes) {
  // Rounds down to whole frames: 10 bytes at 4 per frame give 2 frames, and the last 2 bytes are
  // ignored.
  size_t frames = bytes / bytesPerFrame_;
  if (frames == 0) return;
  Fragment fragment;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
    fragment.bytes = takeBuffer();
  }
  // The copy reuses a delivered fragment's buffer: no allocation once capture runs steadily.
  fragment.bytes.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + frames * bytesPerFrame_);
  fragment.frames = frames;
  append(std::move(fragment));
}

// Averages the channels into one float per frame, so bytesPerFrame_ must be 4: deliver() announces
// frames * bytesPerFrame_ bytes. A stereo frame of 0.5 and 0.25 becomes 0.375.
void FragmentQueue::pushMixed(const float* interleaved, size_t frames, uint32_t channels) {
  if (frames == 0 || channels == 0) return;
  if (channels == 1) return push(interleaved, frames * sizeof(float));
  Fragment fragment;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
    fragment.bytes = takeBuffer();
  }
  fragment.bytes.resize(frames * sizeof(float));
  auto* out = reinterpret_cast<float*>(fragment.bytes.data());
  if (channels == 2) {
    // The usual case, in a loop the compiler turns into vector instructions.
    for (size_t frame = 0; frame < frames; ++frame) out[frame] = (interleaved[2 * frame] + interleaved[2 * frame + 1]) * 0.5f;
  } else {
    const float scale = 1.0f / float(channels);
    for (size_t frame = 0; frame < frames; ++frame) {
      const float* in = interleaved + frame * channels;
      float sum = 0.0f;
      for (uint32_t channel = 0; channel < channels; ++channel) sum += in[channel];
      out[frame] = sum * scale;
    }
  }
  fragment.frames = frames;
  append(std::move(fragment));
}

void FragmentQueue::pushSilence(size_t frames) {
  if (frames == 0) return;
  // Empty bytes mark silence; deliver() supplies the zeros.
  append(Fragment{{}, frames});
}

void FragmentQueue::append(Fragment fragment) {
  // Decided under the lock but acted on after it: the hand-off may deliver at once, and deliver()
  // takes the same mutex.
  bool post = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
    waitingFrames_ += fragment.frames;
    waiting_.push_back(std::move(fragment));
    // Oldest first: what is dropped is owed as silence, which is delivered before the rest.
    while (waitingFrames_ > capacityFrames_ && !waiting_.empty()) {
      // With room for 100 and 60 + 30 waiting, a push of 40 makes 130: the 60 go, 70 stay and 60
      // are owed as silence.
      size_t frames = waiting_.front().frames;
      giveBack(std::move(waiting_.front().bytes));
      waiting_.pop_front();
      waitingFrames_ -= frames;
      owedSilence_ += frames;
      droppedFrames_ += frames;
    }
    if (!scheduled_) {
      scheduled_ = true;
      post = true;
    }
  }
  if (!post) return;
  if (handOff_) {
    handOff_(shared_from_this());
  } else {
    deliverOnQueue();
  }
}

// Must be set before pushes begin, since append() reads handOff_ without the lock.
void FragmentQueue::setHandOff(HandOff handOff) { handOff_ = std::move(handOff); }

void FragmentQueue::deliverOnQueue() {
  queue_.async([self = shared_from_this()] { self->deliver(); });
}

void FragmentQueue::deliverHere() {
  if (!queue_.tryRunHere([this] { deliver(); })) deliverOnQueue();
}

// Does not wait for a block call already running: deliver() holds its own reference to the block
// and finds stopped_ set on its next round.
void FragmentQueue::stop() {
  std::shared_ptr<const IOBlock> released;
  std::deque<Fragment> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    released = std::move(block_);
    dropped.swap(waiting_);
    waitingFrames_ = 0;
    owedSilence_ = 0;
  }
  // The block and the fragments are freed here, outside the lock.
}

void FragmentQueue::deliver() {
  Fragment fragment;  // the one being delivered; its buffer goes back for reuse after
  for (;;) {
    std::shared_ptr<const IOBlock> block;
    const uint8_t* data = nullptr;
    size_t frames = 0;
    uint64_t sampleTime = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      giveBack(std::move(fragment.bytes));
      fragment = Fragment{};
      if (stopped_ || block_ == nullptr) {
        scheduled_ = false;
        return;
      }
      if (owedSilence_ > 0) {
        frames = size_t(std::min<uint64_t>(owedSilence_, silenceChunkFrames_));
        owedSilence_ -= frames;
      } else if (!waiting_.empty()) {
        Fragment& front = waiting_.front();
        if (front.bytes.empty() && front.frames > silenceChunkFrames_) {
          frames = silenceChunkFrames_;  // a long hole goes out in pieces
          front.frames -= frames;
          waitingFrames_ -= frames;
        } else {
          fragment = std::move(front);
          waiting_.pop_front();
          waitingFrames_ -= fragment.frames;
          frames = fragment.frames;
          if (!fragment.bytes.empty()) data = fragment.bytes.data();
        }
      } else {
        // Cleared under the same lock that found the queue empty, so a later push sees it and
        // posts; otherwise its fragment could be left waiting.
        scheduled_ = false;
        return;
      }
      // The block's clock counts silence too: after 480 frames and a 480-frame hole, the next
      // fragment starts at 960.
      sampleTime = deliveredFrames_;
      deliveredFrames_ += frames;
      block = block_;
    }
    // The zeros always suffice: each silent case above takes at most silenceChunkFrames_ frames.
    if (data == nullptr) data = silence_.data();

    AudioBufferList input{};
    input.mNumberBuffers = 1;
    input.mBuffers[0].mNumberChannels = 1;
    input.mBuffers[0].mDataByteSize = uint32_t(frames * bytesPerFrame_);
    // The block reads its input and never writes it.
    input.mBuffers[0].mData = const_cast<uint8_t*>(data);
    AudioBufferList output{};
    output.mNumberBuffers = 0;
    AudioTimeStamp time{double(sampleTime), monotonicNanoseconds()};
    (*block)(&time, &input, &time, &output, &time);
  }
}

uint64_t FragmentQueue::droppedFrames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return droppedFrames_;
}

uint64_t FragmentQueue::deliveredFrames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return deliveredFrames_;
}

// Leaves out the silence still owed for dropped frames.
size_t FragmentQueue::waitingFrames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return waitingFrames_;
}
