#pragma once
// Every setting of the service: the host's and each feature's tables, in the
// order start-up reads them (settings_list.cpp). Adding a setting is a row in
// its owner's table; --help, the README's table and deploy/api.env.example
// follow from (or are checked against) these rows.

#include <expected>
#include <string>
#include <vector>

#include "api/settings.hpp"
#include "auth/settings.hpp"
#include "content/settings.hpp"
#include "host/env_reader.hpp"
#include "host/settings.hpp"
#include "host/startup_error.hpp"
#include "storage/settings.hpp"

namespace tarnwick {

// Each part's settings; a feature's config is built from its own part
// (auth::SessionConfig::from(settings)).
struct Settings : HostSettings,
                  auth::AuthSettings,
                  storage::StorageSettings,
                  content::ContentSettings,
                  api::ApiSettings {};

// Reads every setting in order; the first invalid or missing required value
// is the error. Touches nothing: the storage directory is created at
// start-up (storage::create_storage_dir).
std::expected<Settings, StartupError> load_settings(const EnvReader& env);

// Every row, in reading order; the ones read where they are used included.
std::vector<SettingInfo> all_settings();

// One line per setting for --help: "  KEY  default: VALUE  description",
// the keys padded to one width.
std::string settings_help_text();

}  // namespace tarnwick
