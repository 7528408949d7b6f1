#pragma once
// The auth routes: their rows, each with what the API description says of
// it, and the schemas those descriptions name.

#include <span>
#include <vector>

#include "api/routes.hpp"
#include "auth/session_config.hpp"

namespace tarnwick::auth {

std::vector<api::Route> routes(const SessionConfig& config);
std::span<const api::NamedSchema> schemas();

}  // namespace tarnwick::auth
