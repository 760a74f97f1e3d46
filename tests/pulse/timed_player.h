// A player whose sound is heard at a known moment: it writes into the default sink through a
// stream with a short buffer, and asks the server how long what it writes now takes to play.
//
//   TimedPlayer player(server.serverString(), 48000);
//   auto heard = player.playClick(Clock::now() + 1s);  // the steady_clock time it sounded
//   auto first = player.playFromStart(frames);         // when its first frame sounded
#pragma once

#include <pulse/simple.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class TimedPlayer {
 public:
  using Clock = std::chrono::steady_clock;

  TimedPlayer(const std::string& server, uint32_t rate);
  ~TimedPlayer();
  TimedPlayer(const TimedPlayer&) = delete;
  TimedPlayer& operator=(const TimedPlayer&) = delete;

  bool connected() const { return stream_ != nullptr; }
  const std::string& failure() const { return failure_; }

  // Plays silence until the click would sound at `at` or later, then 10 ms of a 1 kHz sine at
  // 0.8 of full scale in both channels, then a moment of silence, and waits until all has
  // played. Returns when the click's first frame was heard; nothing on a failure.
  std::optional<Clock::time_point> playClick(Clock::time_point at);
  // Plays stereo frames (interleaved) from the first one on, written as fast as the buffer
  // takes them, as a player does that starts with its sound at once; then a moment of
  // silence, and waits until all has played. Returns when the first frame was heard: the
  // median of several estimates (the time of a latency reading, plus that latency, less the
  // duration written so far), taken once the stream plays. Nothing on a failure.
  std::optional<Clock::time_point> playFromStart(const std::vector<int16_t>& frames);

 private:
  bool write(const int16_t* frames, size_t count);
  std::optional<std::chrono::microseconds> latency();

  pa_simple* stream_ = nullptr;
  uint32_t rate_;
  std::string failure_;
};
