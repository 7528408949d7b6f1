#pragma once
// The settings of the file storage feature, and where its blocking
// file-system work runs.

#include <cstdint>
#include <filesystem>
#include <string>

#include <boost/asio/any_io_executor.hpp>

namespace tarnwick {
struct Settings;
}

namespace tarnwick::storage {

struct StorageConfig {
  std::filesystem::path file_storage_dir;
  std::string file_public_base_url;  // without trailing "/"
  std::int64_t file_config_id = 7;
  // Where blocking file-system work runs, away from the request threads.
  boost::asio::any_io_executor file_executor;

  static StorageConfig from(const Settings& settings, boost::asio::any_io_executor file_executor);
};

}  // namespace tarnwick::storage
