/*
 * Ties the content setting's key, default and description to its ContentSettings field, read
 * through a function bounded to 0 and 3600 seconds.
 */
#include "content/settings.hpp"

namespace tarnwick::content {
namespace {

const SettingRow<ContentSettings> rows[] = {
    {{.key = "LISTING_TOTAL_CACHE_SECONDS",
      .default_value = "0",
      .description = "how long the screen search may reuse a total it counted, 0 to 3600; 0 counts every time",
      .owner = "content"},
     &seconds_between<&ContentSettings::listing_total_cache_seconds, 0, 3600>},
};

}  // namespace

SettingTable<ContentSettings> settings() { return {rows}; }

}  // namespace tarnwick::content
