/*
 * Runs a sound server of the test's own in a temporary folder and works on it from outside. The
 * constructor has a script start the server there, and the destructor has it stopped and removes
 * the folder. In between, the methods run command-line tools through runCommand(), each with
 * clientEnvironment(), which points them at this server. AUDIO_TAP_SERVER selects the kind of
 * server, and methods whose means differ between PulseAudio and PipeWire branch on it.
 */
#include "support/pulse_server.h"

#include <algorithm>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

namespace {

// The script sits beside the fixtures' folder's parent: <source>/scripts/private-pulse.
std::string scriptPath() { return std::string(AUDIO_TAP_FIXTURES) + "/../../scripts/private-pulse"; }

// A file that cannot be opened reads as empty text, which the callers that want a pid turn into 0.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Running, and not a zombie waiting for its reaper.
bool processRuns(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  if (!status) return false;
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("State:", 0) == 0) return line.find('Z') == std::string::npos;
  }
  return false;
}

// The PipeWire global id of the object whose serial (what the pulse server calls its index)
// is serial; 0 when none.
uint32_t pipewireId(const nlohmann::json& objects, uint32_t serial) {
  // Output that did not parse arrives here as a discarded value, which is no array, so callers
  // need no check of their own.
  if (!objects.is_array()) return 0;
  for (const auto& object : objects) {
    if (!object.is_object() || !object.contains("info") || !object["info"].is_object()) continue;
    const auto& info = object["info"];
    if (!info.contains("props") || !info["props"].is_object() || !info["props"].contains("object.serial")) continue;
    const auto& value = info["props"]["object.serial"];
    // The serial is accepted both as a JSON number and as a string of digits.
    uint64_t found = value.is_number() ? value.get<uint64_t>()
                                       : std::strtoull(value.get<std::string>().c_str(), nullptr, 10);
    if (found == serial) return object["id"].get<uint32_t>();
  }
  return 0;
}

}  // namespace

namespace {

// An empty variable counts as unset.
std::string serverVariable() {
  const char* kind = ::getenv("AUDIO_TAP_SERVER");
  return kind != nullptr && *kind != '\0' ? kind : "pulseaudio";
}

}  // namespace

// Folds "pipewire-native" into "pipewire": the server is the same kind, and only nativePipeWire()
// tells the two apart. Unset gives "pulseaudio", for which onPipeWire() and nativePipeWire() are
// both false.
std::string serverKind() { return nativePipeWire() ? "pipewire" : serverVariable(); }

bool onPipeWire() { return serverKind() == "pipewire"; }

bool nativePipeWire() { return serverVariable() == "pipewire-native"; }

// With AUDIO_TAP_SERVER at "pipewire" the backend is still "pulse", which talks to PipeWire
// through its pulse server; only "pipewire-native" selects the other.
std::map<std::string, std::string> backendEnvironment() {
  return {{"AUDIO_TAP_BACKEND", nativePipeWire() ? "pipewire" : "pulse"}};
}

// ChildProcess takes a path and does not search for it, so names are resolved here. A name with a
// slash is returned unchecked; one that is found nowhere gives an empty string.
std::string findProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = ::getenv("PATH");
  std::stringstream folders(path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    std::string candidate = folder + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// argv must hold at least the program's name. A program that is not found is reported in errors
// without starting anything, so it looks like a failed command and not like an exception.
CommandResult runCommand(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment,
                         std::chrono::milliseconds timeout) {
  CommandResult result;
  std::vector<std::string> resolved = argv;
  resolved[0] = findProgram(argv[0]);
  if (resolved[0].empty()) {
    result.errors = argv[0] + ": not found";
    return result;
  }
  ChildOptions options;
  options.environment = environment;
  // A tool that reads its standard input meets the end at once instead of waiting on an open pipe.
  options.stdinAtEnd = true;
  ChildProcess child(resolved, options);
  // Empty at the timeout. The output gathered so far is still returned, and the child is killed
  // when it goes out of scope.
  result.exit = child.waitExit(timeout);
  auto bytes = child.stdoutBytes();
  result.output.assign(bytes.begin(), bytes.end());
  result.errors = child.stderrText();
  return result;
}

// Looks at the condition at least once, even with a timeout of 0, and then every 20 ms.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    // One more look, as the condition may have come true since the check above, for instance when
    // this thread was held up in between.
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Does not throw when the server fails to start: failure_ says why, and pid_ is set only after the
// script has succeeded.
PrivatePulseServer::PrivatePulseServer(uint32_t rate, std::string sink)
    : script_(scriptPath()), sink_(std::move(sink)), rate_(rate) {
  // A writable array, because mkdtemp puts the folder's real name in place of the X's.
  char pattern[] = "/tmp/audio-tap-pulse.XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    failure_ = "mkdtemp failed";
    return;
  }
  // Set as soon as the folder exists, before the start is tried, so the destructor also stops and
  // removes what a failed start left behind.
  folder_ = pattern;
  // The script is given the folded kind, so it sees "pipewire" for the native variant as well.
  CommandResult start = runCommand({"bash", script_, "start", folder_, std::to_string(rate_), sink_},
                                   {{"AUDIO_TAP_SERVER", serverKind()}});
  if (!start.ok()) {
    failure_ = "private-pulse start failed: " + start.errors;
    return;
  }
  pid_ = pid_t(std::atol(readFile(folder_ + "/server.pid").c_str()));
  if (pid_ <= 0) failure_ = "private-pulse wrote no pid";
}

PrivatePulseServer::~PrivatePulseServer() {
  if (!folder_.empty()) {
    // Comes before the removal, since the script is told which server to stop by its folder.
    runCommand({"bash", script_, "stop", folder_});
    // With an error_code remove_all reports a failure instead of throwing, which in a destructor
    // would end the process.
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
}

std::string PrivatePulseServer::serverString() const { return "unix:" + folder_ + "/native"; }

// These replace the variables inherited from the test process, so that a tool does not end up at
// the server of the user's session. merge() adds the backend and leaves keys that are already
// there alone.
std::map<std::string, std::string> PrivatePulseServer::clientEnvironment() const {
  std::map<std::string, std::string> environment = {{"PULSE_SERVER", serverString()},
                                                     {"PULSE_COOKIE", folder_ + "/home/.config/pulse/cookie"},
                                                     {"PIPEWIRE_RUNTIME_DIR", folder_ + "/runtime"}};
  environment.merge(backendEnvironment());
  return environment;
}

CommandResult PrivatePulseServer::pipewireTool(const std::vector<std::string>& argv) const {
  return runCommand(argv, clientEnvironment());
}

// index is what a pulse client sees. PulseAudio takes it as it is in a command, and true then
// means only that the command was sent; PipeWire wants its own global id, so the index is looked
// up as a serial first.
bool PrivatePulseServer::killSourceOutput(uint32_t index) const {
  if (!onPipeWire()) {
    cli("kill-source-output " + std::to_string(index));
    return true;
  }
  CommandResult dump = pipewireTool({"pw-dump"});
  uint32_t node = pipewireId(nlohmann::json::parse(dump.output, nullptr, false), index);
  return node != 0 && pipewireTool({"pw-cli", "destroy", std::to_string(node)}).ok();
}

// Takes away the links that feed the stream's node and leaves the node itself, so the stream goes
// on existing without input. This needs PipeWire's tools. False when there is no such node, when
// it had no link, or when one removal fails; links removed before that stay removed.
bool PrivatePulseServer::unlinkSourceOutput(uint32_t index) const {
  CommandResult dump = pipewireTool({"pw-dump"});
  nlohmann::json objects = nlohmann::json::parse(dump.output, nullptr, false);
  uint32_t node = pipewireId(objects, index);
  if (node == 0) return false;
  int removed = 0;
  for (const auto& object : objects) {
    if (!object.is_object() || object.value("type", "") != "PipeWire:Interface:Link") continue;
    if (!object["info"].is_object() || object["info"].value("input-node-id", 0u) != node) continue;
    if (!pipewireTool({"pw-link", "-d", std::to_string(object["id"].get<uint32_t>())}).ok()) return false;
    ++removed;
  }
  return removed > 0;
}

bool PrivatePulseServer::sessionManager(const std::string& stopOrStart) const {
  return runCommand({"bash", script_, "session-manager", folder_, stopOrStart}).ok();
}

CommandResult PrivatePulseServer::pactl(const std::vector<std::string>& arguments) const {
  std::vector<std::string> argv{"pactl"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return runCommand(argv, clientEnvironment());
}

std::string PrivatePulseServer::loadNullSink(const std::string& name, uint32_t rate, const std::string& channelMap,
                                             const std::string& format) {
  std::vector<std::string> arguments{"load-module", "module-null-sink", "sink_name=" + name,
                                     "rate=" + std::to_string(rate)};
  if (!channelMap.empty()) {
    // A channel map is a comma-separated list, so "front-left,front-right" with its one comma
    // gives 2 channels.
    const auto channels = 1 + std::count(channelMap.begin(), channelMap.end(), ',');
    arguments.push_back("channels=" + std::to_string(channels));
    arguments.push_back("channel_map=" + channelMap);
  }
  if (!format.empty()) arguments.push_back("format=" + format);
  CommandResult loaded = pactl(arguments);
  // On success pactl prints the new module's index, which is returned without its line feed; an
  // empty string means the sink was not loaded.
  return loaded.ok() ? trimmed(loaded.output) : "";
}

std::string PrivatePulseServer::sinkModule() const {
  // Columns of `list short sinks`: index, name, driver, format, state; the module is not
  // among them, so take it from `list short modules` (index, name, argument).
  CommandResult modules = pactl({"list", "short", "modules"});
  std::stringstream lines(modules.output);
  std::string line;
  while (std::getline(lines, line)) {
    // The space after the name keeps a sink called "tap" from matching "sink_name=tap2". It also
    // means that another argument has to follow sink_name.
    if (line.find("module-null-sink") != std::string::npos && line.find("sink_name=" + sink_ + " ") != std::string::npos) {
      return line.substr(0, line.find('\t'));
    }
  }
  return "";
}

// Sends one command over the server's command socket and returns all it answers. A failed
// connection or write gives an empty string, which looks the same as a command that prints
// nothing.
std::string PrivatePulseServer::cli(const std::string& command) const {
  std::string path = folder_ + "/cli";
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_un where{};
  where.sun_family = AF_UNIX;
  // The struct starts out zeroed and one byte is left out of the copy, so the path always ends in
  // a NUL.
  std::strncpy(where.sun_path, path.c_str(), sizeof where.sun_path - 1);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0) {
    std::string line = command + "\n";
    if (::write(fd, line.data(), line.size()) == ssize_t(line.size())) {
      // The server answers, and closes the connection once it has read our end of it.
      ::shutdown(fd, SHUT_WR);
      auto deadline = std::chrono::steady_clock::now() + kChildDeadline;
      char buffer[4096];
      while (std::chrono::steady_clock::now() < deadline) {
        pollfd ready{fd, POLLIN, 0};
        // Waits in steps of 100 ms, so the deadline is looked at again even when the server stays
        // silent.
        if (::poll(&ready, 1, 100) <= 0) continue;
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        answer.append(buffer, size_t(n));
      }
    }
  }
  ::close(fd);
  return answer;
}

// Both branches return lines that begin with the stream's index and a tab, so a caller can take
// the index in the same way whichever server runs.
std::vector<std::string> PrivatePulseServer::sourceOutputs() const {
  std::vector<std::string> outputs;
  if (nativePipeWire()) {
    // A capture node of PipeWire's own protocol need not be a pulse record stream: every capture
    // stream node, by the serial a pulse client would see as its index.
    nlohmann::json objects = nlohmann::json::parse(pipewireTool({"pw-dump"}).output, nullptr, false);
    if (!objects.is_array()) return outputs;
    for (const auto& object : objects) {
      if (!object.is_object() || object.value("type", "") != "PipeWire:Interface:Node") continue;
      // The empty defaults let an object without info or props fall through to the class check,
      // where it is skipped.
      const nlohmann::json props = object.value("info", nlohmann::json::object()).value("props", nlohmann::json::object());
      if (props.value("media.class", "") != "Stream/Input/Audio" || !props.contains("object.serial")) continue;
      const auto& serial = props["object.serial"];
      outputs.push_back((serial.is_number() ? std::to_string(serial.get<uint64_t>()) : serial.get<std::string>()) +
                        "\t" + props.value("node.name", ""));
    }
    return outputs;
  }
  CommandResult list = pactl({"list", "short", "source-outputs"});
  std::stringstream lines(list.output);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty()) outputs.push_back(line);
  }
  return outputs;
}

// On PipeWire the pid in pid_ and that of the graph come from separate files. This one is read
// anew on each call and gives 0 when it is missing.
pid_t PrivatePulseServer::graphPid() const {
  if (!onPipeWire()) return pid_;
  return pid_t(std::atol(readFile(folder_ + "/pipewire.pid").c_str()));
}

bool PrivatePulseServer::kill() {
  // kill() with pid 0 would signal the test's whole process group, and with -1 nearly everything
  // it may signal.
  if (pid_ <= 0) return false;
  ::kill(pid_, SIGKILL);
  // The server was started by the script and is not our child, so waitpid cannot be used; its
  // entry in /proc is watched instead. A zombie counts as gone, so the wait does not depend on who
  // reaps it.
  return waitFor([this] { return !processRuns(pid_); });
}

std::string PrivatePulseServer::log() const {
  std::string text;
  for (const char* name : {"server", "pipewire", "wireplumber"}) {
    std::string path = folder_ + "/" + name + ".log";
    // Which logs exist depends on the kind of server, so those not there are left out.
    if (std::filesystem::exists(path)) text += "== " + std::string(name) + " log\n" + readFile(path);
  }
  return text;
}

std::string PrivatePulseServer::makeTone(const std::string& name, double frequency, double amplitude,
                                         double seconds, Channels channels) const {
  std::string path = folder_ + "/" + name + ".wav";
  // -D turns off sox's dither, so no noise is added to the sine; -n stands for an input without a
  // file, as synth makes the sound.
  std::vector<std::string> argv{"sox", "-D", "-n", "-r", std::to_string(rate_), "-c",
                                channels == Channels::mono ? "1" : channels == Channels::surround51 ? "6" : "2",
                                "-b", "16", path, "synth",
                                std::to_string(seconds), "sine", std::to_string(frequency), "vol",
                                std::to_string(amplitude)};
  // The file was made with two channels; remix keeps channel 1 as the left one and makes the right
  // one silent.
  if (channels == Channels::leftOnly) argv.insert(argv.end(), {"remix", "1", "0"});
  runCommand(argv);
  return path;
}

// Returns while the player is still running. The caller owns it: dropping the pointer kills the
// player and cuts the sound off, so wait for its exit to hear the whole file.
std::unique_ptr<ChildProcess> PrivatePulseServer::play(const std::string& file, const std::string& sink) const {
  ChildOptions options;
  options.environment = clientEnvironment();
  options.stdinAtEnd = true;
  std::vector<std::string> arguments{findProgram("paplay")};
  if (!sink.empty()) arguments.insert(arguments.end(), {"-d", sink});
  // A WAV file's six channels, without a mask, would be taken for another layout.
  if (runCommand({"soxi", "-c", file}).output.rfind("6", 0) == 0) {
    arguments.push_back("--channel-map=front-left,front-right,rear-left,rear-right,front-center,lfe");
  }
  arguments.push_back(file);
  return std::make_unique<ChildProcess>(arguments, options);
}

// Gives an address where a client can connect but gets no answer: the kernel completes connections
// into the listen queue, and nothing accepts them. The socket stays open after the return, since
// closing it would make further connects be refused.
std::string silentServerAddress(const std::string& folder) {
  const std::string path = folder + "/silent";
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un where{};
  where.sun_family = AF_UNIX;
  std::strncpy(where.sun_path, path.c_str(), sizeof where.sun_path - 1);
  ::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where);
  ::listen(fd, 4);
  return "unix:" + path;
}
