#pragma once
// The catalogue routes: their rows, each with what the API description says of
// it, and the schemas those descriptions name.

#include <span>
#include <vector>

#include "api/routes.hpp"

namespace tarnwick::catalogue {

std::vector<api::Route> routes();
std::span<const api::NamedSchema> schemas();

}  // namespace tarnwick::catalogue
