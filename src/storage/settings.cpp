/*
 * Turns the text of three settings into StorageSettings fields and creates the upload directory.
 * The table pairs each key with the function that reads its text, and the two readers defined here
 * either store their field or return a StartupError. create_storage_dir works on the filled
 * struct, so the readers have to run first.
 */
#include "storage/settings.hpp"

#include <system_error>

namespace tarnwick::storage {
namespace {

using Result = std::expected<void, StartupError>;
using Text = std::optional<std::string_view>;

Result read_storage_dir(const SettingInfo&, Text text, StorageSettings& values) {
  // Missing or empty text gives an empty path, which create_storage_dir takes as the working
  // directory.
  values.file_storage_dir = std::filesystem::path(std::string(text.value_or("")));
  return {};
}

Result read_public_base_url(const SettingInfo&, Text text, StorageSettings& values) {
  std::string base_url(text.value_or(""));
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  if (!base_url.starts_with("http://") && !base_url.starts_with("https://"))
    return setting_failure("FILE_PUBLIC_BASE_URL must start with http:// or https://");
  values.file_public_base_url = std::move(base_url);
  return {};
}

const SettingRow<StorageSettings> rows[] = {
    {{.key = "FILE_STORAGE_DIR",
      .default_value = default_file_storage_dir,
      .description = "directory for uploaded files; created at start-up",
      .owner = "storage"},
     &read_storage_dir},
    {{.key = "FILE_PUBLIC_BASE_URL",
      .default_value = default_file_public_base_url,
      .description = "base of the public URLs of uploaded files; http:// or https://, trailing / removed",
      .owner = "storage"},
     &read_public_base_url},
    {{.key = "FILE_CONFIG_ID",
      .default_value = "7",
      .description = "storage configuration id written to and required of infra_file rows",
      .owner = "storage"},
     &integer<&StorageSettings::file_config_id>},
};

}  // namespace

SettingTable<StorageSettings> settings() { return {rows}; }

std::expected<void, StartupError> create_storage_dir(const StorageSettings& settings) {
  // An empty path names the working directory, which exists already.
  if (settings.file_storage_dir.empty()) return {};
  std::error_code ec;
  // With an error_code the call reports failure through ec instead of throwing, so the reason
  // reaches the StartupError.
  std::filesystem::create_directories(settings.file_storage_dir, ec);
  if (ec) return setting_failure("create FILE_STORAGE_DIR " + settings.file_storage_dir.string(), {ec.message()});
  return {};
}

}  // namespace tarnwick::storage
