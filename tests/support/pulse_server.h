// A private pulse-protocol server for one test, started and stopped by scripts/private-pulse:
// a stereo null sink, the sockets in a temporary folder, clients pointed at it through
// PULSE_SERVER. A desktop's server is never touched. The kind of server (PulseAudio, or
// PipeWire with WirePlumber and its pulse server) comes from AUDIO_TAP_SERVER, which the test
// runner sets: every real-server test runs once against each.
//
//   PrivatePulseServer server;                        // null sink "private_null" at 48000 Hz
//   ASSERT_TRUE(server.started()) << server.failure();
//   ChildProcess tap({AUDIO_TAP_PATH}, {.environment = server.clientEnvironment()});
//   auto player = server.play(server.makeTone("a440", 440, 0.5, 8));
//   server.pactl({"set-default-sink", "other"});
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"

// A program run to its end: how it ended and what it wrote.
struct CommandResult {
  std::optional<ExitResult> exit;  // nothing when it outlived its deadline (it is killed)
  std::string output;
  std::string errors;
  bool ok() const { return exit && *exit == ExitResult::exited(0); }
};

// The path of a program on PATH (or name itself when it holds a slash); empty when none.
std::string findProgram(const std::string& name);
CommandResult runCommand(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& environment = {},
                         std::chrono::milliseconds timeout = kChildDeadline);
// Polls condition until it holds or the timeout passes; returns its last value.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = kChildDeadline);

// The test runner's AUDIO_TAP_SERVER: "pulseaudio" (also when unset), "pipewire", or
// "pipewire-native" for PipeWire with audio-tap on PipeWire's own protocol rather than the
// pulse protocol. The kind of server, "pulseaudio" or "pipewire":
std::string serverKind();
bool onPipeWire();
// audio-tap speaks PipeWire's own protocol.
bool nativePipeWire();
// AUDIO_TAP_BACKEND for audio-tap, as the runner asks: pipewire on the native path, else pulse.
// clientEnvironment() holds it.
std::map<std::string, std::string> backendEnvironment();

// A server address that accepts connections but never answers: a listening unix socket named
// "silent" in folder, kept open for the life of the test process.
std::string silentServerAddress(const std::string& folder);

class PrivatePulseServer {
 public:
  explicit PrivatePulseServer(uint32_t rate = 48000, std::string sink = "private_null");
  ~PrivatePulseServer();  // stops the server and removes its folder
  PrivatePulseServer(const PrivatePulseServer&) = delete;
  PrivatePulseServer& operator=(const PrivatePulseServer&) = delete;

  bool started() const { return pid_ > 0; }
  const std::string& failure() const { return failure_; }  // why it did not start
  const std::string& sinkName() const { return sink_; }
  uint32_t rate() const { return rate_; }
  pid_t pid() const { return pid_; }
  const std::string& folder() const { return folder_; }
  // "unix:<folder>/native"
  std::string serverString() const;
  // PULSE_SERVER, PULSE_COOKIE, PIPEWIRE_RUNTIME_DIR and AUDIO_TAP_BACKEND, for every client a
  // test starts.
  std::map<std::string, std::string> clientEnvironment() const;

  // pactl against this server.
  CommandResult pactl(const std::vector<std::string>& arguments) const;
  // Loads another null sink, stereo or in the channel map given (with its sample format);
  // returns its module index for unload-module ("" on failure).
  std::string loadNullSink(const std::string& name, uint32_t rate, const std::string& channelMap = "",
                           const std::string& format = "");
  // The module index of the first sink's null-sink module.
  std::string sinkModule() const;
  // One command on the server's command line interface (for what pactl cannot do, such as
  // "kill-source-output 3"); returns what the server answered.
  std::string cli(const std::string& command) const;
  // `pactl list short source-outputs`, one line each; on PipeWire's own protocol, every capture
  // stream node as "serial<TAB>node name".
  std::vector<std::string> sourceOutputs() const;
  // Ends a record stream (a source output, by its index) from the server's side: PulseAudio's
  // kill-source-output, or destroying PipeWire's node.
  bool killSourceOutput(uint32_t index) const;
  // PipeWire: removes every link into the node of source output index; true when there was
  // at least one and all are gone.
  bool unlinkSourceOutput(uint32_t index) const;
  // PipeWire: ends or starts the session manager.
  bool sessionManager(const std::string& stopOrStart) const;
  // A PipeWire tool (pw-cli, pw-link, pw-metadata, pw-dump) against this server.
  CommandResult pipewireTool(const std::vector<std::string>& argv) const;
  // The process that moves the audio: pulseaudio itself, or PipeWire's graph daemon (whose
  // pulse server is another process). Stopping it with SIGSTOP starves every stream.
  pid_t graphPid() const;
  // Kills the pulse-protocol server with SIGKILL and waits until it has gone.
  bool kill();
  // The servers' logs so far.
  std::string log() const;

  enum class Channels { both, leftOnly, mono, surround51 };
  // A WAV file in the folder: a sine of peak `amplitude` (fraction of full scale) at the
  // server's rate, in both channels of a stereo file by default (every channel of a 5.1 one).
  std::string makeTone(const std::string& name, double frequency, double amplitude, double seconds,
                       Channels channels = Channels::both) const;
  // Plays a file into the default sink, or into the sink named; the player ends with the
  // returned object. A six-channel file plays as 5.1 (front, rear, centre, LFE).
  std::unique_ptr<ChildProcess> play(const std::string& file, const std::string& sink = "") const;

 private:
  std::string script_;
  std::string folder_;
  std::string sink_;
  uint32_t rate_;
  pid_t pid_ = -1;
  std::string failure_;
};
