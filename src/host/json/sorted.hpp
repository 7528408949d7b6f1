#pragma once
// Rewriting JSON with every object's keys in ascending byte order.
//
// Answers are built by the database's jsonb, which orders keys by length
// first; clients expect them in byte order at every depth. Numbers and
// strings keep their exact source text, whitespace is dropped. Members with
// the same key keep their relative order.

#include <expected>
#include <string>
#include <string_view>

#include "host/json/document.hpp"

namespace tarnwick::json {

// The sorted compact form of a whole document, or the reader's description of
// why it is not JSON.
std::expected<std::string, std::string> sorted_json(std::string_view json_text);

// Appends the sorted compact form of one parsed value.
void append_sorted(std::string& out, const View& value);

}  // namespace tarnwick::json
