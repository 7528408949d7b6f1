#pragma once
// Whether the storage directory can take uploads: checked before serving
// (config_check.hpp) and by the ops listener's readiness.

#include <filesystem>
#include <optional>
#include <string>

#include "host/ops.hpp"

namespace tarnwick::storage {

// nullopt when `dir` is a directory this process may create files in, else
// why not.
std::optional<std::string> storage_dir_problem(const std::filesystem::path& dir);

// The same as a readiness check.
http::ReadinessCheck storage_dir_check(std::filesystem::path dir);

}  // namespace tarnwick::storage
