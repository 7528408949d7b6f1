#pragma once
// Requests whose body length could be read two ways are refused before any
// body byte is read, so that no proxy in front of us and we disagree on where
// the next request starts.

#include "host/http_types.hpp"

namespace tarnwick::http {

// Transfer-Encoding together with Content-Length, a Transfer-Encoding other
// than exactly "chunked", or several Content-Length values that differ.
bool has_ambiguous_framing(const bhttp::request_header<>& header);

}  // namespace tarnwick::http
