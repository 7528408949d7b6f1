#pragma once
// "/health" and "/doc.html": a fixed "ok" that never touches the database.

#include <string_view>

#include "host/http_types.hpp"

namespace tarnwick::http {

bool is_liveness_path(std::string_view path);
// The handler `health`.
Response health(const Request& request);
// GET and HEAD answer "ok"; other methods 405.
Response liveness_answer(const Request& request);

}  // namespace tarnwick::http
