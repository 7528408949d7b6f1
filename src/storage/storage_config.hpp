#pragma once
// The settings of the file storage feature, and where its blocking
// file-system work runs.

#include <cstdint>
#include <filesystem>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "storage/settings.hpp"

namespace tarnwick::storage {

// Built from the settings (from); their defaults are the rows' own.
struct StorageConfig {
  std::filesystem::path file_storage_dir;
  std::string file_public_base_url;  // without trailing "/"
  std::int64_t file_config_id = 0;
  // Where blocking file-system work runs, away from the request threads.
  boost::asio::any_io_executor file_executor;

  static StorageConfig from(const StorageSettings& settings, boost::asio::any_io_executor file_executor) {
    return StorageConfig{settings.file_storage_dir, settings.file_public_base_url, settings.file_config_id,
                         std::move(file_executor)};
  }
};

}  // namespace tarnwick::storage
