// The hand-over from the audio server's thread to the capture queue.
//
// The loop thread pushes copies of recorded fragments (and runs of silence for the holes of
// the stream); the capture queue takes them in order and calls the IO block once per piece.
// Pushing never waits for the capture queue: when the block falls behind (its write to
// standard output blocks while the reader stalls), at most `capacityFrames` of recorded audio
// wait here, and the oldest beyond that become silence where they stand. Silence is only a
// count and costs nothing to hold, so a long run of it never pushes audio out: it waits behind
// what came before it. The frames delivered so keep matching the time recorded, and a reader
// that counts samples keeps its clock.
//
// Where deliveries may run inline, a recorded piece pushed while one alone waits joins it (up
// to one inline delivery's worth), so that a fragment the server split, or a stretch the mix
// sends out in two, costs one call of the block.
//
// Each recorded piece reaches the block with the time it arrived here as its input time
// (host time valid, in nanoseconds of the monotonic clock): a piece that waited behind a
// backlog still carries when the device made it. Silence that the queue or the stream made up
// carries a sample time only: no device delivered it.
//
// A delivery normally runs on the capture queue. A hand-off, when one is set, decides instead
// where the next delivery starts: it may call deliverHere() on a thread of its choosing, which
// runs the block there for one piece of at most `inlineMaxFrames` when the capture queue is
// idle, and saves waking the queue's thread for every fragment. Anything more goes to the
// capture queue, so that the caller's thread does the work of one fragment at most.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/hardware/audio_hardware.h"
#include "platform/hardware/frame_sink.h"

class DispatchQueue;

class FragmentQueue : public FrameSink, public std::enable_shared_from_this<FragmentQueue> {
 public:
  // bytesPerFrame of the recorded format; silence is delivered in pieces of at most
  // silenceChunkFrames.
  FragmentQueue(DispatchQueue& queue, std::shared_ptr<const IOBlock> block, uint32_t bytesPerFrame,
                size_t capacityFrames, size_t silenceChunkFrames, size_t inlineMaxFrames = 0);

  // Any thread, never waits for the capture queue. Whole frames only. arrival: when the
  // frames came from the server (monotonic nanoseconds), if not now.
  void push(const void* data, size_t bytes, std::optional<uint64_t> arrival = std::nullopt);
  void pushSilence(size_t frames) override;
  // Frames of interleaved float32 with `channels` channels, pushed as their average: one
  // channel of float32 (bytesPerFrame 4).
  void pushMixed(const float* interleaved, size_t frames, uint32_t channels) override;
  // Called, instead of posting to the capture queue, whenever a delivery must start. Set
  // before the first push.
  using HandOff = std::function<void(std::shared_ptr<FragmentQueue>)>;
  void setHandOff(HandOff handOff);
  // Delivers the next piece on the calling thread when the capture queue is idle and the piece
  // is no longer than inlineMaxFrames; everything else on the capture queue. The block may
  // then run on the calling thread, once.
  void deliverHere();
  void deliverOnQueue();

  // Any thread, including the capture queue from inside the block: no delivery starts after
  // this returns, and the block is released here unless a delivery still runs it (that
  // delivery holds its own reference). Does not wait.
  void stop();

  // Not on the capture queue, nor on a thread a delivery may need: waits until everything
  // pushed so far has gone through the block (or the queue stopped), for at most timeout.
  // True when it has.
  bool waitUntilDelivered(std::chrono::milliseconds timeout);

  // Counters, for tests and measurements.
  uint64_t droppedFrames() const;
  uint64_t deliveredFrames() const;
  size_t waitingFrames() const;       // silence included
  size_t waitingAudioFrames() const;  // recorded audio only: what the capacity bounds

 private:
  struct Fragment {
    std::vector<uint8_t> bytes;  // empty: `frames` of silence
    size_t frames = 0;
    uint64_t arrival = 0;        // monotonic nanoseconds, for recorded audio
  };

  void append(Fragment fragment);
  // Lock held: turns the oldest recorded fragments into silence until the audio fits.
  void evictOverCapacity();
  // On the capture queue, or (inlineRun) one piece on the caller's thread.
  void deliver(bool inlineRun);
  // Lock held. A buffer for a copy, reused when one is spare; back when delivered.
  std::vector<uint8_t> takeBuffer();
  void giveBack(std::vector<uint8_t> buffer);

  DispatchQueue& queue_;
  HandOff handOff_;
  const uint32_t bytesPerFrame_;
  const size_t capacityFrames_;
  const size_t silenceChunkFrames_;
  const size_t inlineMaxFrames_;
  // silenceChunkFrames_ zero frames, read only: a mapping no one writes, so that it costs no
  // private memory (every page of it is the system's one zero page).
  struct ZeroPages {
    explicit ZeroPages(size_t bytes);
    ~ZeroPages();
    ZeroPages(const ZeroPages&) = delete;
    ZeroPages& operator=(const ZeroPages&) = delete;
    const uint8_t* data = nullptr;
    size_t bytes = 0;
    std::vector<uint8_t> fallback;  // when the system gives no mapping
  };
  const ZeroPages silence_;

  mutable std::mutex mutex_;
  std::condition_variable idle_;  // a delivery ran out of pieces, or the queue stopped
  std::shared_ptr<const IOBlock> block_;
  std::deque<Fragment> waiting_;
  std::vector<std::vector<uint8_t>> spare_;  // delivered copies' buffers, for the next copies
  size_t waitingFrames_ = 0;
  size_t waitingAudioFrames_ = 0;
  uint64_t droppedFrames_ = 0;
  uint64_t deliveredFrames_ = 0;
  bool scheduled_ = false;
  bool stopped_ = false;
};
