#pragma once
// The settings of the content feature, and its one piece of shared mutable
// state: the screen search's cached totals.

#include <chrono>
#include <memory>

#include "content/total_cache.hpp"
#include "content/settings.hpp"

namespace tarnwick::content {

struct ContentConfig {
  // Null: every total is counted.
  std::shared_ptr<TotalCache> screen_totals;

  static ContentConfig from(const ContentSettings& settings) {
    if (settings.listing_total_cache_seconds == 0) return {};
    return ContentConfig{
        std::make_shared<TotalCache>(std::chrono::seconds(settings.listing_total_cache_seconds))};
  }
};

}  // namespace tarnwick::content
