#pragma once
// The JSON body reader of JSON endpoints. It runs before the handler's own
// steps (authentication included) and answers unreadable input itself in
// plain text:
//   415 without a JSON content type,
//   413 / 400 when the body could not be buffered,
//   400 when the body is not well-formed JSON.

#include <expected>
#include <string_view>

#include "host/http_types.hpp"
#include "host/json/document.hpp"

namespace tarnwick::http {

// "application/json" or "application/<anything>+json", compared without
// regard to case; parameters such as charset are allowed.
bool is_json_content_type(std::string_view content_type);

// Takes the body out of the request and parses it.
std::expected<json::Document, Response> read_json_body(RequestContext& ctx);

}  // namespace tarnwick::http
