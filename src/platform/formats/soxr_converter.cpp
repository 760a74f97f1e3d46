#include "platform/formats/soxr_converter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "platform/formats/int16_rounding.h"
#include "platform/formats/mono_mix.h"

namespace {

// Input frames mixed and resampled at a time, and output frames per resampler call: they
// bound the scratch space whatever the size of a buffer.
constexpr uint32_t kSliceFrames = 4096;
constexpr size_t kResampledFrames = 4096;
// Room for a few bursts, so the held-back queue does not grow in use.
constexpr size_t kHeldReserve = 4096;

ConverterOutputStatus failWith(std::unique_ptr<ConverterError>* error, std::string message) {
  if (error != nullptr) *error = std::make_unique<ConverterError>(ConverterError{std::move(message)});
  return ConverterOutputStatus::error;
}

unsigned long phaseFlags(ResamplerSettings::Phase phase) {
  switch (phase) {
    case ResamplerSettings::Phase::linear: return SOXR_LINEAR_PHASE;
    case ResamplerSettings::Phase::intermediate: return SOXR_INTERMEDIATE_PHASE;
    case ResamplerSettings::Phase::minimum: return SOXR_MINIMUM_PHASE;
  }
  return SOXR_LINEAR_PHASE;
}

}  // namespace

// Where made samples go, rounded to int16: the caller's output buffer while it has room, then
// the held-back queue.
class SoxrConverter::Sink {
 public:
  Sink(PCMBuffer& output, std::vector<int16_t>& held)
      : dst_(static_cast<unsigned char*>(output.mutableData(0))), capacity_(output.frameCapacity()), held_(held) {}

  size_t produced() const { return produced_; }
  bool full() const { return produced_ == capacity_; }

  // Moves what fits of the held queue out, oldest first. What stays moves to the queue's
  // front, so new output goes in behind it and the queue's storage is reused.
  void takeHeld() {
    const size_t now = std::min(held_.size(), capacity_ - produced_);
    if (now == 0) return;
    std::memcpy(dst_ + produced_ * sizeof(int16_t), held_.data(), now * sizeof(int16_t));
    produced_ += now;
    held_.erase(held_.begin(), held_.begin() + std::ptrdiff_t(now));
  }

  // Throws std::bad_alloc when the held queue cannot grow.
  template <typename T>
  void emit(const T* src, size_t n) {
    const size_t now = std::min(n, capacity_ - produced_);
    roundToInt16(src, now, dst_ + produced_ * sizeof(int16_t));
    produced_ += now;
    if (now == n) return;
    const size_t start = held_.size();
    held_.resize(start + (n - now));
    roundToInt16(src + now, n - now, held_.data() + start);
  }

 private:
  unsigned char* dst_;  // int16 samples, perhaps unaligned in a borrowed buffer
  size_t capacity_;
  size_t produced_ = 0;
  std::vector<int16_t>& held_;
};

std::shared_ptr<SoxrConverter> SoxrConverter::make(std::shared_ptr<const AudioFormat> from,
                                                   std::shared_ptr<const AudioFormat> to,
                                                   const ResamplerSettings& settings) {
  soxr_t resampler = nullptr;
  if (from->sampleRate() != to->sampleRate()) {
    soxr_error_t failure = nullptr;
    // Float in and out: the engine for this quality computes in float, so nothing is converted
    // on the way in or out of it.
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ | phaseFlags(settings.phase), 0);
    soxr_runtime_spec_t runtime = soxr_runtime_spec(1);  // the caller's thread only
    runtime.log2_large_dft_size = settings.log2LargeDftSize;
    resampler = soxr_create(from->sampleRate(), to->sampleRate(), 1, &failure, &io, &quality, &runtime);
    if (failure != nullptr || resampler == nullptr) {
      soxr_delete(resampler);
      return nullptr;
    }
  }
  try {
    return std::make_shared<SoxrConverter>(std::move(from), std::move(to), resampler);
  } catch (const std::bad_alloc&) {
    soxr_delete(resampler);
    return nullptr;
  }
}

SoxrConverter::SoxrConverter(std::shared_ptr<const AudioFormat> from, std::shared_ptr<const AudioFormat> to,
                             soxr_t resampler)
    : AudioConverter(std::move(from), std::move(to)), resampler_(resampler) {
  if (resampler_ != nullptr) {
    mixed_.resize(kSliceFrames);
    resampled_.resize(kResampledFrames);
  } else {
    exact_.resize(kSliceFrames);
  }
  held_.reserve(kHeldReserve);
}

SoxrConverter::~SoxrConverter() { soxr_delete(resampler_); }

void SoxrConverter::restart() {
  held_.clear();
  ending_ = false;
  if (resampler_ != nullptr) soxr_clear(resampler_);
}

bool SoxrConverter::resample(const float* in, size_t count, Sink& sink, std::string* failure) {
  size_t taken = 0;
  for (;;) {
    size_t took = 0;
    size_t given = 0;
    // A null input tells the resampler the stream has ended: it then gives out its tail.
    const soxr_error_t e = soxr_process(resampler_, in == nullptr ? nullptr : in + taken, count - taken, &took,
                                        resampled_.data(), resampled_.size(), &given);
    if (e != nullptr) {
      *failure = std::string("resampler: ") + e;
      return false;
    }
    taken += took;
    sink.emit(resampled_.data(), given);
    if (taken == count && given < resampled_.size()) {
      // All taken and all given out; at the end of the stream, until the tail is empty.
      if (in != nullptr || given == 0) return true;
    } else if (took == 0 && given == 0) {
      *failure = "resampler took no input";
      return false;
    }
  }
}

bool SoxrConverter::take(const PCMBuffer& buffer, Sink& sink, std::string* failure) {
  const uint32_t frames = buffer.frameLength();
  for (uint32_t first = 0; first < frames; first += kSliceFrames) {
    const uint32_t count = std::min(kSliceFrames, frames - first);
    if (resampler_ == nullptr) {
      mixToMono(buffer, first, count, exact_.data());
      sink.emit(exact_.data(), count);
    } else {
      mixToMono(buffer, first, count, mixed_.data());
      if (!resample(mixed_.data(), count, sink, failure)) return false;
    }
  }
  return true;
}

bool SoxrConverter::drain(Sink& sink, std::string* failure) {
  return resampler_ == nullptr || resample(nullptr, 0, sink, failure);
}

ConverterOutputStatus SoxrConverter::convert(PCMBuffer& output, std::unique_ptr<ConverterError>* error,
                                             const ConverterInputBlock& input) {
  output.setFrameLength(0);
  if (!output.format() || !(*output.format() == *outputFormat())) {
    return failWith(error, "output buffer is not in the converter's output format");
  }
  Sink sink(output, held_);
  const auto finish = [&](ConverterOutputStatus status) {
    output.setFrameLength(uint32_t(sink.produced()));
    return status;
  };

  sink.takeHeld();  // what earlier calls could not hand out comes first

  if (ending_) {
    if (!held_.empty()) return finish(ConverterOutputStatus::haveData);
    restart();
    return finish(ConverterOutputStatus::endOfStream);
  }

  const double ratio = inputFormat()->sampleRate() / outputFormat()->sampleRate();
  // A caller hands its buffer over on the first request, so the block is asked at least once
  // even when held-back frames have filled the output already: the buffer is taken, never lost.
  for (bool asked = false;; asked = true) {
    if (asked && sink.full()) return finish(ConverterOutputStatus::haveData);
    const double wanted = std::ceil(double(output.frameCapacity() - sink.produced()) * ratio);
    const uint32_t packets = wanted >= double(UINT32_MAX) ? UINT32_MAX : std::max(uint32_t(wanted), 1u);
    ConverterInputStatus status = ConverterInputStatus::noDataNow;
    const std::shared_ptr<PCMBuffer> buffer = input ? input(packets, &status) : nullptr;

    std::string failure;
    switch (status) {
      case ConverterInputStatus::haveData:
        if (!buffer) return finish(failWith(error, "input block reported data but gave no buffer"));
        if (!buffer->format() || !(*buffer->format() == *inputFormat())) {
          return finish(failWith(error, "input buffer is not in the converter's input format"));
        }
        // An empty buffer brings nothing; asking again could go on for ever.
        if (buffer->frameLength() == 0) {
          return finish(sink.full() ? ConverterOutputStatus::haveData : ConverterOutputStatus::inputRanDry);
        }
        try {
          if (!take(*buffer, sink, &failure)) return finish(failWith(error, failure));
        } catch (const std::bad_alloc&) {
          return finish(failWith(error, "out of memory for output held back"));
        }
        break;
      case ConverterInputStatus::noDataNow:
        return finish(sink.full() ? ConverterOutputStatus::haveData : ConverterOutputStatus::inputRanDry);
      case ConverterInputStatus::endOfStream:
        try {
          if (!drain(sink, &failure)) return finish(failWith(error, failure));
        } catch (const std::bad_alloc&) {
          return finish(failWith(error, "out of memory for output held back"));
        }
        if (!held_.empty()) {
          ending_ = true;
          return finish(ConverterOutputStatus::haveData);
        }
        restart();
        return finish(ConverterOutputStatus::endOfStream);
      default:
        return finish(failWith(error, "input block gave an unknown status"));
    }
  }
}
