/*
 * Turns the cache lifetime setting into the content feature's configuration; zero seconds leaves
 * the pointer null, so no cache exists.
 */
#include "content/content_config.hpp"

#include <chrono>

#include "host/settings.hpp"

namespace tarnwick::content {

ContentConfig ContentConfig::from(const Settings& settings) {
  if (settings.listing_total_cache_seconds == 0) return {};
  return ContentConfig{std::make_shared<TotalCache>(std::chrono::seconds(settings.listing_total_cache_seconds))};
}

}  // namespace tarnwick::content
