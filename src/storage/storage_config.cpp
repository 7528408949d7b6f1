/*
 * Picks the three storage values out of the full settings and joins them with the executor for
 * blocking work.
 */
#include "storage/storage_config.hpp"

#include <utility>

#include "host/settings.hpp"

namespace tarnwick::storage {

StorageConfig StorageConfig::from(const Settings& settings, boost::asio::any_io_executor file_executor) {
  return StorageConfig{settings.file_storage_dir, settings.file_public_base_url, settings.file_config_id,
                       std::move(file_executor)};
}

}  // namespace tarnwick::storage
