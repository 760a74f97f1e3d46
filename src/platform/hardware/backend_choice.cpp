#include "platform/hardware/backend_choice.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

std::string pipewireSocketPath(const std::function<std::optional<std::string>(const char*)>& environment) {
  auto set = [&environment](const char* name) {
    auto value = environment(name);
    // An empty variable counts as unset, so name below is never empty and front() is valid.
    return value && !value->empty() ? value : std::nullopt;
  };
  const std::string name = set("PIPEWIRE_REMOTE").value_or("pipewire-0");
  if (name.front() == '/') return name;
  auto folder = set("PIPEWIRE_RUNTIME_DIR");
  if (!folder) folder = set("XDG_RUNTIME_DIR");
  if (!folder) return "";
  return *folder + "/" + name;
}

bool unixSocketAnswers(const std::string& path) {
  sockaddr_un address{};
  // A path as long as sun_path is refused too: the zeroed address must keep one byte to end the
  // string.
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

BackendChoice chooseBackend(const std::function<std::optional<std::string>(const char*)>& environment,
                            const std::function<bool(const std::string&)>& answers, bool nativeByDefault) {
  const std::string forced = environment("AUDIO_TAP_BACKEND").value_or("");
  if (forced == "pulse") return {Backend::pulse, ""};
  if (forced == "pipewire") return {Backend::pipewire, ""};
  if (!forced.empty()) return {std::nullopt, "AUDIO_TAP_BACKEND must be pulse or pipewire, not '" + forced + "'"};
  if (!nativeByDefault) return {Backend::pulse, "", true};
  const std::string socket = pipewireSocketPath(environment);
  return {!socket.empty() && answers(socket) ? Backend::pipewire : Backend::pulse, "", true};
}
