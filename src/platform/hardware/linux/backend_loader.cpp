/*
 * Turns a backend choice into a live AudioHardware object by loading a shared module found
 * relative to the executable, not the working directory. The file must exist, load, export two
 * functions and report the same version before its factory is called. Each of those failures
 * returns null and leaves its reason in *error.
 */
#include "platform/hardware/linux/backend_loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "platform/hardware/modules/backend_module.h"

namespace {

// The folder of the running executable, from the kernel's own link to it.
std::string executableFolder() {
  std::vector<char> path(4096);
  // readlink writes no terminating zero, so the string is built from the returned length.
  const ssize_t length = readlink("/proc/self/exe", path.data(), path.size() - 1);
  if (length <= 0) return {};
  std::string executable(path.data(), size_t(length));
  const size_t slash = executable.rfind('/');
  return slash == std::string::npos ? std::string() : executable.substr(0, slash);
}

}  // namespace

std::string backendModuleName(Backend backend) {
  return backend == Backend::pipewire ? "audio-tap-pipewire.so" : "audio-tap-pulse.so";
}

std::unique_ptr<AudioHardware> loadBackend(Backend backend, std::string* error) {
  const std::string folder = executableFolder();
  const std::string name = backendModuleName(backend);
  if (folder.empty()) {
    *error = "cannot find the backend module " + name + ": the executable's own path is unknown";
    return nullptr;
  }
  const std::vector<std::string> candidates = {folder + "/" + name,
                                               folder + "/../" AUDIO_TAP_MODULE_DIR "/" + name};
  for (const std::string& path : candidates) {
    // Only a path that access() rejects moves on to the next candidate; a file that is there but
    // fails ends the search, so the error names the real cause.
    if (access(path.c_str(), F_OK) != 0) continue;
    // Never unloaded: the backend's threads and the objects it made live as long as the process.
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
      const char* why = dlerror();
      *error = "cannot load the backend module " + path + ": " + (why != nullptr ? why : "unknown error");
      return nullptr;
    }
    auto version = reinterpret_cast<const char* (*)()>(dlsym(module, "audio_tap_module_version"));
    auto make = reinterpret_cast<AudioHardware* (*)()>(dlsym(module, "audio_tap_make_hardware"));
    if (version == nullptr || make == nullptr) {
      *error = "the backend module " + path + " is not an audio-tap backend";
      return nullptr;
    }
    // Checked before make(), because calls through AudioHardware's virtual methods need both sides
    // built from the same class layout.
    if (std::strcmp(version(), AUDIO_TAP_MODULE_VERSION) != 0) {
      *error = "the backend module " + path + " is of version " + version() + ", audio-tap of " +
               AUDIO_TAP_MODULE_VERSION;
      return nullptr;
    }
    // The caller owns the object; its destructor is module code, which stays mapped.
    return std::unique_ptr<AudioHardware>(make());
  }
  *error = "cannot find the backend module " + name + " beside " + folder + " nor in " + folder +
           "/../" AUDIO_TAP_MODULE_DIR;
  return nullptr;
}
