/*
 * Tests whether the storage directory exists and takes new files; the readiness check keeps its
 * own path and tests afresh at each call.
 */
#include "storage/storage_dir_check.hpp"

#include <system_error>

#include <unistd.h>

namespace tarnwick::storage {

std::optional<std::string> storage_dir_problem(const std::filesystem::path& dir) {
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return "storage directory missing";
  // Creating a file needs both write and search permission on its directory.
  if (::access(dir.c_str(), W_OK | X_OK) != 0) return "storage directory not writable";
  return std::nullopt;
}

http::ReadinessCheck storage_dir_check(std::filesystem::path dir) {
  return [dir = std::move(dir)] { return storage_dir_problem(dir); };
}

}  // namespace tarnwick::storage
