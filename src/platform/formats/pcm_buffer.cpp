#include "platform/formats/pcm_buffer.h"

#include <cstring>
#include <new>

namespace {

// More storage than any machine this runs on has; refused before asking the allocator, which
// may promise it lazily or (under AddressSanitizer) abort.
constexpr size_t kMaxStorageBytes = size_t(1) << 40;

}  // namespace

PCMBuffer::PCMBuffer(Token, std::shared_ptr<const AudioFormat> format, uint32_t frameCapacity)
    : format_(std::move(format)), frameCapacity_(frameCapacity) {}

bool PCMBuffer::fits(const AudioFormat& format, const AudioBufferList* list, uint32_t* frames) {
  if (list == nullptr) return false;
  const uint32_t count = format.bufferCount();
  if (list->mNumberBuffers != count) return false;

  const uint32_t frameBytes = format.bytesPerFrame();
  if (frameBytes == 0) return false;  // only a format built by hand can have none
  const uint32_t bytes = audioBufferAt(*list, 0).mDataByteSize;
  if (bytes % frameBytes != 0) return false;
  for (uint32_t i = 0; i < count; ++i) {
    const AudioBuffer& b = audioBufferAt(*list, i);
    if (b.mDataByteSize != bytes) return false;
    if (b.mData == nullptr && bytes != 0) return false;
  }
  *frames = bytes / frameBytes;
  return true;
}

void PCMBuffer::pointAt(const AudioBufferList& list) {
  buffers_.clear();
  int16Channels_.clear();
  for (uint32_t i = 0; i < list.mNumberBuffers; ++i) buffers_.push_back(audioBufferAt(list, i).mData);
  if (format_->commonFormat() == CommonFormat::pcmInt16) {
    for (void* p : buffers_) int16Channels_.push_back(static_cast<int16_t*>(p));
  }
}

std::shared_ptr<PCMBuffer> PCMBuffer::borrowing(std::shared_ptr<const AudioFormat> format,
                                                const AudioBufferList* list) {
  uint32_t frames = 0;
  if (!format || !fits(*format, list, &frames)) return nullptr;
  try {
    auto buffer = std::make_shared<PCMBuffer>(Token{}, std::move(format), frames);
    buffer->frameLength_ = frames;
    buffer->buffers_.reserve(list->mNumberBuffers);
    buffer->int16Channels_.reserve(list->mNumberBuffers);
    buffer->pointAt(*list);
    return buffer;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

bool PCMBuffer::rebind(const AudioBufferList* list) {
  uint32_t frames = 0;
  // The pointers' room was reserved for the format's buffers when the buffer was made, so this
  // allocates nothing.
  if (storage_ || !fits(*format_, list, &frames)) return false;
  pointAt(*list);
  frameCapacity_ = frames;
  frameLength_ = frames;
  return true;
}

bool PCMBuffer::reuse(uint32_t frameCapacity) {
  if (!storage_ || frameCapacity > storageFrames_) return false;
  // Zero what the capacity shows of each buffer, as fresh storage is.
  for (void* p : buffers_) std::memset(p, 0, size_t(frameCapacity) * format_->bytesPerFrame());
  frameCapacity_ = frameCapacity;
  frameLength_ = 0;
  return true;
}

std::shared_ptr<PCMBuffer> PCMBuffer::withCapacity(std::shared_ptr<const AudioFormat> format, uint32_t frameCapacity) {
  if (!format) return nullptr;
  const uint32_t count = format->bufferCount();
  // Each buffer of a non-interleaved format is one channel's stretch of the same block.
  const size_t bufferBytes = size_t(frameCapacity) * format->bytesPerFrame();
  if (count != 0 && bufferBytes > kMaxStorageBytes / count) return nullptr;

  try {
    auto buffer = std::make_shared<PCMBuffer>(Token{}, std::move(format), frameCapacity);
    // calloc: zeroed pages of a large buffer are only touched when written.
    buffer->storage_.reset(static_cast<uint8_t*>(std::calloc(bufferBytes * count == 0 ? 1 : bufferBytes * count, 1)));
    if (!buffer->storage_) return nullptr;
    buffer->storageFrames_ = frameCapacity;
    buffer->buffers_.reserve(count);
    for (uint32_t i = 0; i < count; ++i) buffer->buffers_.push_back(buffer->storage_.get() + i * bufferBytes);
    if (buffer->format_->commonFormat() == CommonFormat::pcmInt16) {
      for (void* p : buffer->buffers_) buffer->int16Channels_.push_back(static_cast<int16_t*>(p));
    }
    return buffer;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void PCMBuffer::setFrameLength(uint32_t frames) { frameLength_ = frames < frameCapacity_ ? frames : frameCapacity_; }

int16_t* const* PCMBuffer::int16ChannelData() const {
  return int16Channels_.empty() ? nullptr : int16Channels_.data();
}

const void* PCMBuffer::data(uint32_t buffer) const { return buffer < buffers_.size() ? buffers_[buffer] : nullptr; }

void* PCMBuffer::mutableData(uint32_t buffer) { return buffer < buffers_.size() ? buffers_[buffer] : nullptr; }
