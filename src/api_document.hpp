#pragma once
// The API description the ops listener serves: docs/openapi.json, built into
// the binary byte for byte by cmake/embed.cmake.

#include <string_view>

namespace tarnwick::embedded {

extern const std::string_view openapi_json;

}  // namespace tarnwick::embedded
