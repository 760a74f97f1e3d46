/*
 * Plays a generated sine through PulseAudio's threaded mainloop, whose own thread runs the
 * callbacks. The constructor blocks until the stream is ready or failure_ is set; from then on
 * onWritable calls fill whenever the server wants more audio. Callers' threads take the mainloop
 * lock around each call on a running loop's objects, and wait for the callbacks to signal them.
 */
#include "corkable_player.h"

#include <cmath>
#include <numbers>
#include <vector>

CorkablePlayer::CorkablePlayer(const std::string& server, uint32_t rate, double frequency, double amplitude)
    : rate_(rate), step_(2 * std::numbers::pi * frequency / rate), amplitude_(amplitude) {
  loop_ = pa_threaded_mainloop_new();
  context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "corkable-player");
  pa_context_set_state_callback(context_, &CorkablePlayer::onContextState, this);
  // Both failures return before the lock is taken and with stream_ still null, so connected() is
  // false.
  if (pa_context_connect(context_, server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
      pa_threaded_mainloop_start(loop_) < 0) {
    failure_ = std::string("connect: ") + pa_strerror(pa_context_errno(context_));
    return;
  }
  pa_threaded_mainloop_lock(loop_);
  // The lock is held between reading the state and waiting, and the wait releases it, so a change
  // in between cannot be missed.
  for (;;) {
    const pa_context_state_t state = pa_context_get_state(context_);
    if (state == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(state)) {
      failure_ = std::string("context: ") + pa_strerror(pa_context_errno(context_));
      pa_threaded_mainloop_unlock(loop_);
      return;
    }
    pa_threaded_mainloop_wait(loop_);
  }
  pa_sample_spec spec{PA_SAMPLE_S16LE, rate, 2};
  stream_ = pa_stream_new(context_, "tone", &spec, nullptr);
  pa_stream_set_state_callback(stream_, &CorkablePlayer::onStreamState, this);
  pa_stream_set_write_callback(stream_, &CorkablePlayer::onWritable, this);
  pa_buffer_attr attributes;
  attributes.maxlength = uint32_t(-1);
  // 50 ms of frames: at 48000 Hz, 2400 frames of 4 bytes, 9600 bytes.
  attributes.tlength = uint32_t(pa_usec_to_bytes(50000, &spec));
  attributes.prebuf = uint32_t(-1);
  attributes.minreq = uint32_t(-1);
  attributes.fragsize = uint32_t(-1);
  if (pa_stream_connect_playback(stream_, nullptr, &attributes, PA_STREAM_ADJUST_LATENCY, nullptr, nullptr) < 0) {
    failure_ = std::string("connect_playback: ") + pa_strerror(pa_context_errno(context_));
  }
  // Skipped when connecting already failed, as no state change might come to end the wait.
  while (failure_.empty()) {
    const pa_stream_state_t state = pa_stream_get_state(stream_);
    if (state == PA_STREAM_READY) break;
    if (!PA_STREAM_IS_GOOD(state)) {
      failure_ = std::string("stream: ") + pa_strerror(pa_context_errno(context_));
      break;
    }
    pa_threaded_mainloop_wait(loop_);
  }
  pa_threaded_mainloop_unlock(loop_);
}

CorkablePlayer::~CorkablePlayer() {
  // The loop stops first, so no callback can run during the teardown and no lock is needed; it is
  // freed last because the context uses its API.
  if (loop_ != nullptr) pa_threaded_mainloop_stop(loop_);
  if (stream_ != nullptr) {
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }
  if (context_ != nullptr) {
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
  if (loop_ != nullptr) pa_threaded_mainloop_free(loop_);
}

uint32_t CorkablePlayer::sinkInput() const {
  if (stream_ == nullptr) return PA_INVALID_INDEX;
  pa_threaded_mainloop_lock(loop_);
  const uint32_t index = pa_stream_get_index(stream_);
  pa_threaded_mainloop_unlock(loop_);
  return index;
}

bool CorkablePlayer::cork(bool paused) {
  if (!connected()) return false;
  pa_threaded_mainloop_lock(loop_);
  // Cleared under the lock, so an earlier answer cannot pass for this one; a request that fails or
  // is cancelled leaves -1 and returns false.
  answer_ = -1;
  pa_operation* operation = pa_stream_cork(stream_, paused ? 1 : 0, &CorkablePlayer::onSuccess, this);
  // Other callbacks signal the same loop, so a wake-up alone proves nothing and the state is
  // checked again.
  while (operation != nullptr && pa_operation_get_state(operation) == PA_OPERATION_RUNNING) {
    pa_threaded_mainloop_wait(loop_);
  }
  if (operation != nullptr) pa_operation_unref(operation);
  const bool done = answer_ == 1;
  pa_threaded_mainloop_unlock(loop_);
  return done;
}

void CorkablePlayer::onContextState(pa_context*, void* self) {
  pa_threaded_mainloop_signal(static_cast<CorkablePlayer*>(self)->loop_, 0);
}

void CorkablePlayer::onStreamState(pa_stream*, void* self) {
  pa_threaded_mainloop_signal(static_cast<CorkablePlayer*>(self)->loop_, 0);
}

void CorkablePlayer::onSuccess(pa_stream*, int success, void* self) {
  auto* player = static_cast<CorkablePlayer*>(self);
  player->answer_ = success != 0 ? 1 : 0;
  pa_threaded_mainloop_signal(player->loop_, 0);
}

void CorkablePlayer::onWritable(pa_stream*, size_t bytes, void* self) { static_cast<CorkablePlayer*>(self)->fill(bytes); }

// Runs on the loop's thread, which already holds the lock. Rounds down to whole stereo frames:
// 4410 bytes give 1102 frames, 2204 samples.
void CorkablePlayer::fill(size_t bytes) {
  std::vector<int16_t> frames(bytes / (2 * sizeof(int16_t)) * 2);
  for (size_t i = 0; i < frames.size(); i += 2) {
    frames[i] = frames[i + 1] = int16_t(std::lround(amplitude_ * 32767 * std::sin(phase_)));
    // The phase carries over between calls, so the sine has no jump, and stays within ±pi, so
    // precision holds however long it plays.
    phase_ = std::remainder(phase_ + step_, 2 * std::numbers::pi);
  }
  // With no free callback the library copies the data, so the vector may go.
  pa_stream_write(stream_, frames.data(), frames.size() * sizeof(int16_t), nullptr, 0, PA_SEEK_RELATIVE);
}
