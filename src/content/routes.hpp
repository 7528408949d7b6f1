#pragma once
// The content routes: their rows, each with what the API description says of
// it, and the schemas those descriptions name.

#include <span>
#include <vector>

#include "api/routes.hpp"
#include "content/content_config.hpp"

namespace tarnwick::content {

std::vector<api::Route> routes(const ContentConfig& config);
std::span<const api::NamedSchema> schemas();

}  // namespace tarnwick::content
