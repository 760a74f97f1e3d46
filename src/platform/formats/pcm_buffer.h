// PCM audio in a format: either borrowed memory (no copy, never freed here) or its own
// zero-filled storage of a fixed frame capacity. Creation that cannot fit yields nullptr.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/formats/audio_format.h"

class PCMBuffer {
  struct Token {
    explicit Token() = default;
  };

 public:
  // initWithPCMFormat:bufferListNoCopy:deallocator: with no deallocator. nullptr when the list
  // does not fit the format: a null format or list, a buffer count other than
  // format->bufferCount(), a size that is not whole frames, buffers of unequal sizes, or null
  // data with bytes. frameLength (and frameCapacity) is the whole frames the list holds.
  // The records' mNumberChannels are not examined; the format says how samples are laid out.
  static std::shared_ptr<PCMBuffer> borrowing(std::shared_ptr<const AudioFormat> format,
                                              const AudioBufferList* list);
  // initWithPCMFormat:frameCapacity: frameLength 0, samples zero. nullptr for a null format or
  // when the storage cannot be had (more than 1 TiB is not even asked for).
  static std::shared_ptr<PCMBuffer> withCapacity(std::shared_ptr<const AudioFormat> format, uint32_t frameCapacity);

  // For a caller that makes one such buffer per piece of audio, the same buffer again with no
  // allocation. reuse: a buffer with its own storage, as withCapacity(format(), frameCapacity)
  // would make it (frameLength 0, samples zero), when its storage holds that many frames.
  // rebind: a borrowing buffer, as borrowing(format(), list) would make it. Each is false,
  // leaving the buffer as it was, where the factory would make another kind of buffer or none.
  bool reuse(uint32_t frameCapacity);
  bool rebind(const AudioBufferList* list);

  const std::shared_ptr<const AudioFormat>& format() const { return format_; }
  uint32_t frameCapacity() const { return frameCapacity_; }
  uint32_t frameLength() const { return frameLength_; }
  void setFrameLength(uint32_t frames);  // clamped to the capacity

  // One pointer per channel to its 16-bit samples (interleaved: one pointer to all);
  // nullptr unless the format is 16-bit integer.
  int16_t* const* int16ChannelData() const;
  // Pointer to buffer i's bytes (i below format()->bufferCount(); nullptr past it). Borrowed
  // memory may be unaligned, so read samples through memcpy.
  const void* data(uint32_t buffer) const;
  void* mutableData(uint32_t buffer);

  // Only for the factories above.
  PCMBuffer(Token, std::shared_ptr<const AudioFormat> format, uint32_t frameCapacity);

 private:
  struct FreeStorage {
    void operator()(void* p) const { std::free(p); }
  };

  // Whether a list fits the format (see borrowing()); its whole frames when it does.
  static bool fits(const AudioFormat& format, const AudioBufferList* list, uint32_t* frames);
  // Points the buffers (and the int16 channel pointers) at the list's; no allocation once the
  // room for them is reserved.
  void pointAt(const AudioBufferList& list);

  std::shared_ptr<const AudioFormat> format_;
  uint32_t frameCapacity_ = 0;
  uint32_t frameLength_ = 0;
  uint32_t storageFrames_ = 0;  // what the owned storage holds
  std::vector<void*> buffers_;  // one per buffer of the format
  std::vector<int16_t*> int16Channels_;
  std::unique_ptr<uint8_t, FreeStorage> storage_;  // owned storage; empty when borrowing
};
