#pragma once
// Rewriting JSON with every object's keys in ascending byte order.
//
// Answers are built by the database, whose objects are not always in byte
// order (jsonb orders keys by length first, stored documents keep that
// order); clients expect byte order at every depth. Numbers and strings keep
// their exact source text, whitespace is dropped. Members with the same key
// keep their relative order.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "host/json/document.hpp"

namespace tarnwick::json {

// The sorted compact form of a whole document, or the reader's description of
// why it is not JSON.
std::expected<std::string, std::string> sorted_json(std::string_view json_text);

// The same, appended to `out` without an intermediate string (on error `out`
// is as it was).
std::expected<void, std::string> append_sorted_json(std::string& out, std::string_view json_text);

// Appends the sorted compact form of one parsed value.
void append_sorted(std::string& out, const View& value);

namespace detail {

// The two ways sorted_json can take; it answers with the first one's result
// when there is one, which is always the second one's result too.
//
// One pass over the text without an index: tokens are copied as they are
// read, and an object whose keys turn out not to ascend has its members
// (already in final form) rearranged in place when it closes. Text that is
// already sorted costs one scan and one copy. nullopt for anything that is
// not JSON, without saying why.
std::optional<std::string> sorted_in_one_pass(std::string_view json_text);
// The same, appended to `out`; false (and `out` as it was) for anything that
// is not JSON.
bool append_sorted_in_one_pass(std::string& out, std::string_view json_text);

// Parses the node index first, then writes from it; the reader's error for
// text that is not JSON.
std::expected<std::string, std::string> sorted_from_index(std::string_view json_text);

}  // namespace detail

}  // namespace tarnwick::json
