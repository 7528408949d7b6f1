#pragma once
// The route table: every API route under "/admin-api" and the mounted file
// service, each with the handler that answers it. The rows live in each
// feature's routes.cpp; this joins them.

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

// The features' schemas the routes' descriptions name, for the API description.
std::vector<api::NamedSchema> openapi_schemas();
// The features' JSON bodies, key by key, for the API description.
std::vector<api::BodyKind> openapi_bodies();

}  // namespace tarnwick
