#pragma once
// The API description (OpenAPI 3.1), written from the route table: each
// row's handler, input and caller types and its RouteDoc, the features'
// schemas, and what every answer shares (the envelope, the answers of
// unreadable input, the request id and CORS headers, the answers of paths
// and methods without a route). docs/openapi.json is this text
// (`tarnwick-api --openapi`); tests/openapi checks that it is current.

#include <span>
#include <string>

#include "api/routes.hpp"

namespace tarnwick::api {

// `caller_failures`: how identifying a caller from its bearer token can fail,
// listed first on every route that takes a caller.
std::string openapi_document(std::span<const Route> routes, std::span<const NamedSchema> schemas,
                             std::span<const BodyKind> bodies, std::span<const FailureCase> caller_failures);

}  // namespace tarnwick::api
