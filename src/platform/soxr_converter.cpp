#include "platform/soxr_converter.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/int16_rounding.h"
#include "platform/mono_mix.h"

namespace {

// Output frames per resampler call; bounds the scratch whatever the output capacity.
constexpr size_t kChunkFrames = 4096;

ConverterOutputStatus failWith(std::unique_ptr<ConverterError>* error, std::string message) {
  if (error != nullptr) *error = std::make_unique<ConverterError>(ConverterError{std::move(message)});
  return ConverterOutputStatus::error;
}

void storeInt16(int16_t* dst, const double* src, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const int16_t s = roundToInt16(src[i]);
    std::memcpy(dst + i, &s, sizeof s);  // a borrowed output buffer may be unaligned
  }
}

}  // namespace

std::shared_ptr<SoxrConverter> SoxrConverter::make(std::shared_ptr<const AudioFormat> from,
                                                   std::shared_ptr<const AudioFormat> to) {
  soxr_t resampler = nullptr;
  if (from->sampleRate() != to->sampleRate()) {
    soxr_error_t failure = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT64_I, SOXR_FLOAT64_I);
    // The variable-rate engine: its output follows its input call by call (a few frames of
    // jitter), where the fixed-rate engine's FFT blocks come out hundreds of frames at a time,
    // every few calls, far past the headroom a caller gives a one-buffer conversion.
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, SOXR_VR);
    resampler = soxr_create(from->sampleRate(), to->sampleRate(), 1, &failure, &io, &quality, nullptr);
    if (failure != nullptr || resampler == nullptr) {
      soxr_delete(resampler);
      return nullptr;
    }
  }
  return std::make_shared<SoxrConverter>(std::move(from), std::move(to), resampler);
}

SoxrConverter::SoxrConverter(std::shared_ptr<const AudioFormat> from, std::shared_ptr<const AudioFormat> to,
                             soxr_t resampler)
    : AudioConverter(std::move(from), std::move(to)), resampler_(resampler) {}

SoxrConverter::~SoxrConverter() { soxr_delete(resampler_); }

void SoxrConverter::restart() {
  pending_.clear();
  pendingHead_ = 0;
  ending_ = false;
  if (resampler_ != nullptr) soxr_clear(resampler_);
}

size_t SoxrConverter::produce(int16_t* dst, size_t want, std::string* failure) {
  const size_t available = pending_.size() - pendingHead_;
  if (resampler_ == nullptr) {
    const size_t n = std::min(want, available);
    storeInt16(dst, pending_.data() + pendingHead_, n);
    pendingHead_ += n;
    return n;
  }

  size_t made = 0;
  while (made < want) {
    const size_t chunk = std::min(want - made, kChunkFrames);
    if (resampled_.size() < chunk) resampled_.resize(chunk);
    const size_t queued = pending_.size() - pendingHead_;
    // Null input tells the resampler there is no more: it then gives out its tail. So an
    // empty queue is never passed as its (possibly null) data pointer.
    static const double kNothing = 0;
    const double* in = queued == 0 ? (ending_ ? nullptr : &kNothing) : pending_.data() + pendingHead_;
    size_t taken = 0;
    size_t given = 0;
    const soxr_error_t e = soxr_process(resampler_, in, queued, &taken, resampled_.data(), chunk, &given);
    if (e != nullptr) {
      *failure = std::string("resampler: ") + e;
      return made;
    }
    pendingHead_ += taken;
    storeInt16(dst + made, resampled_.data(), given);
    made += given;
    if (taken == 0 && given == 0) break;  // it needs more input than is queued
  }
  return made;
}

ConverterOutputStatus SoxrConverter::convert(PCMBuffer& output, std::unique_ptr<ConverterError>* error,
                                             const ConverterInputBlock& input) {
  output.setFrameLength(0);
  if (!output.format() || !(*output.format() == *outputFormat())) {
    return failWith(error, "output buffer is not in the converter's output format");
  }
  auto* dst = static_cast<int16_t*>(output.mutableData(0));
  const size_t capacity = output.frameCapacity();
  size_t produced = 0;
  std::string failure;

  for (;;) {
    produced += produce(dst + produced, capacity - produced, &failure);
    output.setFrameLength(uint32_t(produced));
    if (!failure.empty()) return failWith(error, failure);
    if (produced == capacity) return ConverterOutputStatus::haveData;
    if (ending_) {  // the stream's last frames are out
      restart();
      return ConverterOutputStatus::endOfStream;
    }

    // Drop what the resampler has taken before queueing more, so the queue does not creep.
    if (pendingHead_ == pending_.size()) {
      pending_.clear();
      pendingHead_ = 0;
    } else if (pendingHead_ > 0) {
      pending_.erase(pending_.begin(), pending_.begin() + std::ptrdiff_t(pendingHead_));
      pendingHead_ = 0;
    }

    const double wanted = std::ceil(double(capacity - produced) * inputFormat()->sampleRate() / outputFormat()->sampleRate());
    const uint32_t packets = wanted >= double(UINT32_MAX) ? UINT32_MAX : std::max(uint32_t(wanted), 1u);
    ConverterInputStatus status = ConverterInputStatus::noDataNow;
    std::shared_ptr<PCMBuffer> buffer = input ? input(packets, &status) : nullptr;

    switch (status) {
      case ConverterInputStatus::haveData:
        if (!buffer) return failWith(error, "input block reported data but gave no buffer");
        if (!buffer->format() || !(*buffer->format() == *inputFormat())) {
          return failWith(error, "input buffer is not in the converter's input format");
        }
        // An empty buffer brings nothing; asking again could go on for ever.
        if (buffer->frameLength() == 0) return ConverterOutputStatus::inputRanDry;
        try {
          appendMonoMix(*buffer, pending_);
        } catch (const std::bad_alloc&) {
          return failWith(error, "out of memory for the input");
        }
        break;
      case ConverterInputStatus::noDataNow:
        return ConverterOutputStatus::inputRanDry;
      case ConverterInputStatus::endOfStream:
        ending_ = true;
        break;
      default:
        return failWith(error, "input block gave an unknown status");
    }
  }
}
