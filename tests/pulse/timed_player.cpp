/*
 * Plays 16-bit stereo sound through a blocking PulseAudio stream and estimates when it is heard.
 * Both play methods rest on one sum: the time now plus the stream's latency is when the next frame
 * written will sound. One pads with silence until that moment reaches a wanted time, the other
 * works back from later readings to the first frame. Failures leave a text in failure_ and come
 * back as false or an empty optional.
 */
#include "timed_player.h"

#include <pulse/error.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

TimedPlayer::TimedPlayer(const std::string& server, uint32_t rate) : rate_(rate) {
  pa_sample_spec spec{PA_SAMPLE_S16LE, rate, 2};
  // About 20 ms in the server's buffer: what is written is heard soon after.
  pa_buffer_attr attributes;
  // For the fields set to -1 the server picks its own value; only the target length is fixed.
  attributes.maxlength = uint32_t(-1);
  // At 48000 Hz, 20 ms is 960 frames of 4 bytes, so 3840 bytes.
  attributes.tlength = uint32_t(pa_usec_to_bytes(20000, &spec));
  attributes.prebuf = uint32_t(-1);
  attributes.minreq = uint32_t(-1);
  attributes.fragsize = uint32_t(-1);
  int error = 0;
  stream_ = pa_simple_new(server.c_str(), "timed-player", PA_STREAM_PLAYBACK, nullptr, "click", &spec, nullptr,
                          &attributes, &error);
  // The object still exists without a stream; the play methods check for that before they call
  // write or latency, which do not.
  if (stream_ == nullptr) failure_ = std::string("pa_simple_new: ") + pa_strerror(error);
}

TimedPlayer::~TimedPlayer() {
  if (stream_ != nullptr) pa_simple_free(stream_);
}

bool TimedPlayer::write(const int16_t* frames, size_t count) {
  int error = 0;
  // The count is in frames, each holding two samples: 240 frames are 960 bytes.
  if (pa_simple_write(stream_, frames, count * 2 * sizeof(int16_t), &error) < 0) {
    failure_ = std::string("pa_simple_write: ") + pa_strerror(error);
    return false;
  }
  return true;
}

std::optional<std::chrono::microseconds> TimedPlayer::latency() {
  int error = 0;
  pa_usec_t usec = pa_simple_get_latency(stream_, &error);
  if (usec == pa_usec_t(-1)) {
    failure_ = std::string("pa_simple_get_latency: ") + pa_strerror(error);
    return std::nullopt;
  }
  return std::chrono::microseconds(usec);
}

std::optional<TimedPlayer::Clock::time_point> TimedPlayer::playClick(Clock::time_point at) {
  if (stream_ == nullptr) return std::nullopt;
  // Writes block once the short buffer is full, so silence goes out at the pace it plays.
  const size_t chunk = rate_ / 200;  // 5 ms
  std::vector<int16_t> silence(chunk * 2, 0);
  std::optional<Clock::time_point> heard;
  for (;;) {
    auto delay = latency();
    if (!delay) return std::nullopt;
    // With 20 ms of latency, silence stops about 20 ms before the wanted time. If that time is
    // already too close or past, the click goes out at once and the result is later than asked.
    if (Clock::now() + *delay >= at) {
      heard = Clock::now() + *delay;
      break;
    }
    if (!write(silence.data(), chunk)) return std::nullopt;
  }
  // 10 ms of a 1000 Hz sine, ten cycles, peaking near 26214.
  const size_t clickFrames = rate_ / 100;
  std::vector<int16_t> click(clickFrames * 2);
  for (size_t i = 0; i < clickFrames; ++i) {
    auto sample = int16_t(std::lround(0.8 * 32767 * std::sin(2 * std::numbers::pi * 1000.0 * double(i) / rate_)));
    click[2 * i] = click[2 * i + 1] = sample;
  }
  if (!write(click.data(), clickFrames)) return std::nullopt;
  for (int i = 0; i < 40; ++i) {
    if (!write(silence.data(), chunk)) return std::nullopt;
  }
  int error = 0;
  // Waits until everything written has played, so the caller gets the time after the click was
  // heard.
  if (pa_simple_drain(stream_, &error) < 0) {
    failure_ = std::string("pa_simple_drain: ") + pa_strerror(error);
    return std::nullopt;
  }
  return heard;
}

std::optional<TimedPlayer::Clock::time_point> TimedPlayer::playFromStart(const std::vector<int16_t>& frames) {
  if (stream_ == nullptr) return std::nullopt;
  const size_t chunk = rate_ / 200;  // 5 ms
  const size_t total = frames.size() / 2;
  // The stream starts once its buffer (20 ms) is full; a reading taken before that says nothing
  // of when the first frame plays, so readings start after 40 ms and go on for 200 ms.
  const size_t firstReading = rate_ / 25, lastReading = rate_ / 5;
  std::vector<Clock::duration> estimates;
  const auto base = Clock::now();
  for (size_t written = 0; written < total;) {
    const size_t count = std::min(chunk, total - written);
    if (!write(frames.data() + 2 * written, count)) return std::nullopt;
    written += count;
    // At 48000 Hz readings run from 1920 to 9600 frames written, 33 of them when the sound is long
    // enough.
    if (written < firstReading || written > lastReading) continue;
    auto delay = latency();
    if (!delay) return std::nullopt;
    const auto writtenTime = std::chrono::microseconds(written * 1000000 / rate_);
    // If 40 ms are written, 25 ms have passed and latency is 20 ms, the first frame sounded 25 +
    // 20 - 40 = 5 ms after base.
    estimates.push_back(Clock::now() + *delay - writtenTime - base);
  }
  std::vector<int16_t> silence(chunk * 2, 0);
  for (int i = 0; i < 40; ++i) {
    if (!write(silence.data(), chunk)) return std::nullopt;
  }
  int error = 0;
  if (pa_simple_drain(stream_, &error) < 0) {
    failure_ = std::string("pa_simple_drain: ") + pa_strerror(error);
    return std::nullopt;
  }
  // Sound shorter than 40 ms gets here without a reading, though it has been played.
  if (estimates.empty()) {
    failure_ = "too few frames to time their start";
    return std::nullopt;
  }
  // Taking the median keeps a few stray readings from shifting the result; only the middle element
  // needs to be in place.
  std::nth_element(estimates.begin(), estimates.begin() + ptrdiff_t(estimates.size() / 2), estimates.end());
  return base + estimates[estimates.size() / 2];
}
