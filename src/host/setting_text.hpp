#pragma once
// The list syntax of settings.

#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

// Splits at every comma, semicolon and Unicode whitespace character; empty
// pieces are dropped, nothing else is touched, duplicates stay.
std::vector<std::string> split_setting_list(std::string_view text);

}  // namespace tarnwick
