#include "platform/hardware/fragment_queue.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>

#include "platform/dispatch/dispatch_queue.h"
#include "platform/process/wall_clock.h"

FragmentQueue::FragmentQueue(DispatchQueue& queue, std::shared_ptr<const IOBlock> block, uint32_t bytesPerFrame,
                             size_t capacityFrames, size_t silenceChunkFrames, size_t inlineMaxFrames)
    : queue_(queue),
      bytesPerFrame_(bytesPerFrame == 0 ? 1 : bytesPerFrame),
      capacityFrames_(capacityFrames),
      silenceChunkFrames_(std::max<size_t>(silenceChunkFrames, 1)),
      inlineMaxFrames_(inlineMaxFrames),
      silence_(silenceChunkFrames_ * bytesPerFrame_),
      block_(std::move(block)) {}

FragmentQueue::ZeroPages::ZeroPages(size_t size) : bytes(size) {
  void* mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped != MAP_FAILED) {
    data = static_cast<const uint8_t*>(mapped);
  } else {
    fallback.assign(size, 0);
    data = fallback.data();
  }
}

FragmentQueue::ZeroPages::~ZeroPages() {
  if (fallback.empty() && data != nullptr) munmap(const_cast<uint8_t*>(data), bytes);
}

namespace {
// Spare buffers kept for reuse: enough for the usual few in flight, not a backlog's worth,
// and none of the rare large ones (a stretch held back for a late tap), which would stay.
constexpr size_t kMaxSpareBuffers = 8;
constexpr size_t kMaxSpareBytes = 16 * 1024;
}  // namespace

std::vector<uint8_t> FragmentQueue::takeBuffer() {
  if (spare_.empty()) return {};
  std::vector<uint8_t> buffer = std::move(spare_.back());
  spare_.pop_back();
  return buffer;
}

void FragmentQueue::giveBack(std::vector<uint8_t> buffer) {
  if (buffer.capacity() != 0 && buffer.capacity() <= kMaxSpareBytes && spare_.size() < kMaxSpareBuffers) {
    spare_.push_back(std::move(buffer));
  }
}

void FragmentQueue::push(const void* data, size_t bytes, std::optional<uint64_t> arrival) {
  size_t frames = bytes / bytesPerFrame_;
  if (frames == 0) return;
  const uint64_t when = arrival.value_or(monotonicNanoseconds());
  Fragment fragment;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
    // Where deliveries may run inline, a piece pushed while one recorded piece alone waits for
    // its delivery (the rest of a stretch the server split, a ring's wrap, what the same read
    // brought) joins it, up to one inline delivery's worth: one call of the block, and one
    // write, for them all. The joined piece carries the later arrival. Behind a backlog
    // nothing joins, so that what the capacity drops is still dropped piece by piece.
    if (inlineMaxFrames_ != 0 && waiting_.size() == 1 && !waiting_.back().bytes.empty()) {
      Fragment& last = waiting_.back();
      if (last.frames + frames <= inlineMaxFrames_) {
        const auto* from = static_cast<const uint8_t*>(data);
        last.bytes.insert(last.bytes.end(), from, from + frames * bytesPerFrame_);
        last.frames += frames;
        last.arrival = std::max(last.arrival, when);
        waitingFrames_ += frames;
        waitingAudioFrames_ += frames;
        evictOverCapacity();
        return;  // a delivery is already due for the piece before
      }
    }
    fragment.bytes = takeBuffer();
  }
  // The copy reuses a delivered fragment's buffer: no allocation once capture runs steadily.
  fragment.bytes.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + frames * bytesPerFrame_);
  fragment.frames = frames;
  fragment.arrival = when;
  append(std::move(fragment));
}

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
  fragment.arrival = monotonicNanoseconds();
  append(std::move(fragment));
}

void FragmentQueue::pushSilence(size_t frames) {
  if (frames == 0) return;
  append(Fragment{{}, frames});
}

void FragmentQueue::append(Fragment fragment) {
  bool post = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
    waitingFrames_ += fragment.frames;
    if (fragment.bytes.empty() && !waiting_.empty() && waiting_.back().bytes.empty()) {
      waiting_.back().frames += fragment.frames;  // one run of silence, however it came
    } else {
      if (!fragment.bytes.empty()) waitingAudioFrames_ += fragment.frames;
      waiting_.push_back(std::move(fragment));
    }
    evictOverCapacity();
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

void FragmentQueue::evictOverCapacity() {
  // Oldest first, in place: the frames still count, in their place on the timeline, as silence.
  auto it = waiting_.begin();
  while (waitingAudioFrames_ > capacityFrames_ && it != waiting_.end()) {
    if (it->bytes.empty()) {
      ++it;
      continue;
    }
    const size_t frames = it->frames;
    giveBack(std::move(it->bytes));
    it->bytes = {};
    waitingAudioFrames_ -= frames;
    droppedFrames_ += frames;
    if (it != waiting_.begin() && std::prev(it)->bytes.empty()) {
      std::prev(it)->frames += frames;
      it = waiting_.erase(it);
    } else {
      ++it;
    }
  }
}

void FragmentQueue::setHandOff(HandOff handOff) { handOff_ = std::move(handOff); }

void FragmentQueue::deliverOnQueue() {
  queue_.async([self = shared_from_this()] { self->deliver(false); });
}

void FragmentQueue::deliverHere() {
  if (!queue_.tryRunHere([this] { deliver(true); })) deliverOnQueue();
}

void FragmentQueue::stop() {
  std::shared_ptr<const IOBlock> released;
  std::deque<Fragment> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    released = std::move(block_);
    dropped.swap(waiting_);
    waitingFrames_ = 0;
    waitingAudioFrames_ = 0;
  }
  idle_.notify_all();
  // The block and the fragments are freed here, outside the lock.
}

void FragmentQueue::deliver(bool inlineRun) {
  Fragment fragment;  // the one being delivered; its buffer goes back for reuse after
  for (bool first = true;; first = false) {
    std::shared_ptr<const IOBlock> block;
    const uint8_t* data = nullptr;
    size_t frames = 0;
    uint64_t sampleTime = 0;
    uint64_t arrival = 0;
    bool moreOnQueue = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      giveBack(std::move(fragment.bytes));
      fragment = Fragment{};
      if (stopped_ || block_ == nullptr || waiting_.empty()) {
        scheduled_ = false;
        idle_.notify_all();
        return;
      }
      Fragment& front = waiting_.front();
      const size_t pieceFrames = front.bytes.empty() ? std::min(front.frames, silenceChunkFrames_) : front.frames;
      // The caller's thread does one small piece at most; the capture queue does the rest.
      if (inlineRun && (!first || pieceFrames > inlineMaxFrames_)) {
        moreOnQueue = true;
      } else if (front.bytes.empty() && front.frames > pieceFrames) {
        frames = pieceFrames;  // a long hole goes out in pieces
        front.frames -= frames;
        waitingFrames_ -= frames;
      } else {
        fragment = std::move(front);
        waiting_.pop_front();
        waitingFrames_ -= fragment.frames;
        frames = fragment.frames;
        if (!fragment.bytes.empty()) {
          waitingAudioFrames_ -= fragment.frames;
          data = fragment.bytes.data();
          arrival = fragment.arrival;
        }
      }
      if (!moreOnQueue) {
        sampleTime = deliveredFrames_;
        deliveredFrames_ += frames;
        block = block_;
      }
    }
    if (moreOnQueue) return deliverOnQueue();  // still scheduled: the queue takes it from here
    const bool recorded = data != nullptr;
    if (!recorded) data = silence_.data;

    AudioBufferList input{};
    input.mNumberBuffers = 1;
    input.mBuffers[0].mNumberChannels = 1;
    input.mBuffers[0].mDataByteSize = uint32_t(frames * bytesPerFrame_);
    // The block reads its input and never writes it.
    input.mBuffers[0].mData = const_cast<uint8_t*>(data);
    AudioBufferList output{};
    output.mNumberBuffers = 0;
    const AudioTimeStamp now{double(sampleTime), monotonicNanoseconds(),
                             kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid};
    const AudioTimeStamp inputTime = recorded ? AudioTimeStamp{double(sampleTime), arrival, now.mFlags}
                                              : AudioTimeStamp{double(sampleTime), 0, kAudioTimeStampSampleTimeValid};
    (*block)(&now, &input, &inputTime, &output, &now);
  }
}

bool FragmentQueue::waitUntilDelivered(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return idle_.wait_for(lock, timeout, [this] { return stopped_ || (waiting_.empty() && !scheduled_); });
}

uint64_t FragmentQueue::droppedFrames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return droppedFrames_;
}

uint64_t FragmentQueue::deliveredFrames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return deliveredFrames_;
}

size_t FragmentQueue::waitingFrames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return waitingFrames_;
}

size_t FragmentQueue::waitingAudioFrames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return waitingAudioFrames_;
}
