#pragma once
// The settings of the content feature, and its one piece of shared mutable
// state: the screen search's cached totals.

#include <memory>

#include "content/total_cache.hpp"

namespace tarnwick {
struct Settings;
}

namespace tarnwick::content {

struct ContentConfig {
  // Null: every total is counted.
  std::shared_ptr<TotalCache> screen_totals;

  static ContentConfig from(const Settings& settings);
};

}  // namespace tarnwick::content
