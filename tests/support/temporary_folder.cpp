/*
 * Makes a uniquely named folder with mkdtemp, which fills in the pattern's X characters, and
 * ignores removal errors so that the destructor does not throw.
 */
#include "support/temporary_folder.h"

#include <stdlib.h>

#include <stdexcept>
#include <system_error>

TemporaryFolder::TemporaryFolder(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp " + pattern + " failed");
  path_ = pattern;
}

TemporaryFolder::~TemporaryFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}
