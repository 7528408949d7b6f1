#pragma once
// The storage routes: their rows, each with what the API description says of
// it, and the schemas those descriptions name.

#include <span>
#include <vector>

#include "api/routes.hpp"
#include "storage/storage_config.hpp"

namespace tarnwick::storage {

std::vector<api::Route> routes(const StorageConfig& config);
std::span<const api::NamedSchema> schemas();

}  // namespace tarnwick::storage
