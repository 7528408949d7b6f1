#pragma once
// Request ids: the caller's X-Request-Id when it is usable, else a fresh one.

#include <string>
#include <string_view>

namespace tarnwick::http {

// The field that carries the id both ways: read from the request, set on
// every answer.
inline constexpr std::string_view request_id_field = "X-Request-Id";

// 1 to 128 visible ASCII characters (0x21 to 0x7E).
bool is_usable_request_id(std::string_view text);

// 32 lower-case hex digits: a random prefix drawn once per process, then a
// counter. Unique within the process and, by the prefix, across processes;
// costs one atomic increment.
std::string fresh_request_id();

// Writes `offered` when usable, else a fresh id, over `id`: a connection
// keeps one string for the ids of all its requests rather than allocating
// one per request.
void assign_request_id(std::string& id, std::string_view offered);

}  // namespace tarnwick::http
