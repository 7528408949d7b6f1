#pragma once
// The route table: every API route under "/admin-api" and the mounted file
// service, each with the handler that answers it.

#include <vector>

#include "api/routes.hpp"
#include "auth/session_config.hpp"
#include "content/content_config.hpp"
#include "storage/storage_config.hpp"

namespace tarnwick {

// The feature settings the handlers are bound to; they must outlive the table.
struct FeatureConfigs {
  const auth::SessionConfig& sessions;
  const storage::StorageConfig& storage;
  const content::ContentConfig& content;
};

std::vector<api::Route> route_table(const FeatureConfigs& configs);

}  // namespace tarnwick
