#pragma once
// A directory of a test's own under /tmp (a storage root, say), removed with
// everything in it when the object goes.

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tarnwick::testing {

class ScratchDir {
 public:
  // Makes "/tmp/PREFIX_XXXXXX" with a fresh suffix; throws when it cannot.
  explicit ScratchDir(std::string_view prefix) {
    std::string pattern = "/tmp/" + std::string(prefix) + "_XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace tarnwick::testing
