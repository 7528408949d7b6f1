#pragma once
// Percent-decoding (%XX escapes, either case) for URL paths, form fields and
// extended header parameters. The result is bytes, not necessarily UTF-8.

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::percent {

struct Rules {
  bool plus_is_space = false;     // form fields: "+" reads as a space
  bool keep_bad_escapes = false;  // a "%" without two hex digits after it stays as it is instead of failing
};

// nullopt for a "%" without two hex digits after it, unless such escapes are kept.
std::optional<std::string> decode(std::string_view text, Rules rules = {});

// One form-urlencoded key or value: "+" is a space, bad escapes stay; never fails.
std::string form_decode(std::string_view component);

}  // namespace tarnwick::percent
