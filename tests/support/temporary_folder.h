// A new, empty folder under the system's temporary folder, removed with everything in it when
// the object goes.
#pragma once

#include <filesystem>
#include <string>

class TemporaryFolder {
 public:
  explicit TemporaryFolder(const std::string& prefix);  // throws std::runtime_error on failure
  ~TemporaryFolder();
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};
