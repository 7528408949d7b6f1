#pragma once
// UTF-8 checks and JSON string escaping shared by the reader and the writers.

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwick::json {

// Length of the well-formed UTF-8 sequence that starts `text` (1 to 4), or 0
// when it is malformed, overlong, a surrogate, beyond U+10FFFF or cut short.
std::size_t utf8_sequence_length(std::string_view text);

bool is_valid_utf8(std::string_view text);

// Appends `text` as a JSON string literal: quotes, backslash and control
// characters escaped (\n, \t, … or \u00XX), everything else as it is. A byte
// sequence that is not UTF-8 is written as U+FFFD so the output stays valid.
void append_quoted(std::string& out, std::string_view text);

std::string quote(std::string_view text);

}  // namespace tarnwick::json
