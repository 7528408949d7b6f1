#pragma once
// The file storage feature's settings: where uploads are kept, the public
// URLs they are served under and the storage configuration id of their rows.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "host/setting_row.hpp"

namespace tarnwick::storage {

inline constexpr std::string_view default_file_public_base_url = "https://api.tarnwick.example/Tarnwick/files";
inline constexpr std::string_view default_file_storage_dir = "/root/Tarnwick/uploads";

struct StorageSettings {
  std::filesystem::path file_storage_dir;  // created at start-up (create_storage_dir)
  std::string file_public_base_url;        // without trailing "/"
  std::int64_t file_config_id = 0;
};

// FILE_STORAGE_DIR, FILE_PUBLIC_BASE_URL and FILE_CONFIG_ID.
SettingTable<StorageSettings> settings();

// Creates FILE_STORAGE_DIR with its parents; an existing directory is fine.
// Start-up runs it after the settings, before serving; it does blocking
// file-system work, so it runs on the blocking pool.
std::expected<void, StartupError> create_storage_dir(const StorageSettings& settings);

}  // namespace tarnwick::storage
