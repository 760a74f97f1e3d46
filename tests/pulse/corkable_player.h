// A player that can be paused the way an app pauses its sound: it corks its stream, which
// stays on the server, and uncorks it again (no command-line client can cork another's
// stream). It plays a sine in both channels into the default sink, on and on, from its own
// thread, with a short buffer.
//
//   CorkablePlayer player(server.serverString(), 48000, 440, 0.5);
//   ASSERT_TRUE(player.connected()) << player.failure();
//   ASSERT_TRUE(player.cork(true));   // the server has paused it
#pragma once

#include <pulse/pulseaudio.h>

#include <cstdint>
#include <string>

class CorkablePlayer {
 public:
  CorkablePlayer(const std::string& server, uint32_t rate, double frequency, double amplitude);
  ~CorkablePlayer();
  CorkablePlayer(const CorkablePlayer&) = delete;
  CorkablePlayer& operator=(const CorkablePlayer&) = delete;

  bool connected() const { return stream_ != nullptr && failure_.empty(); }
  const std::string& failure() const { return failure_; }
  // The stream's sink input index.
  uint32_t sinkInput() const;
  // Corks (true) or uncorks the stream; returns once the server has done it.
  bool cork(bool paused);

 private:
  static void onContextState(pa_context* context, void* self);
  static void onStreamState(pa_stream* stream, void* self);
  static void onWritable(pa_stream* stream, size_t bytes, void* self);
  static void onSuccess(pa_stream* stream, int success, void* self);
  void fill(size_t bytes);

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  uint32_t rate_;
  double step_;  // radians per frame
  double amplitude_;
  double phase_ = 0;
  int answer_ = -1;  // the last cork's outcome, -1 while none came
  std::string failure_;
};
