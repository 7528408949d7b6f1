#pragma once
// JSON string escaping shared by the writers.

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwick::json {

// Appends `text` as a JSON string literal: quotes, backslash and control
// characters escaped (\n, \t, … or \u00XX), everything else as it is. A byte
// sequence that is not UTF-8 is written as U+FFFD so the output stays valid.
void append_quoted(std::string& out, std::string_view text);

std::string quote(std::string_view text);

}  // namespace tarnwick::json
