#pragma once
// The content feature's settings: how long the screen search may reuse a
// total it counted.

#include <cstdint>

#include "host/setting_row.hpp"

namespace tarnwick::content {

struct ContentSettings {
  std::int64_t listing_total_cache_seconds = 0;  // 0: listing totals always counted
};

// LISTING_TOTAL_CACHE_SECONDS.
SettingTable<ContentSettings> settings();

}  // namespace tarnwick::content
