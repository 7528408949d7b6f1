#pragma once
// Reading header values of the form `value; name=token; name="quoted"`, as
// Content-Type and Content-Disposition carry them. Standard library only, so
// the multipart reader stays free of other dependencies.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::storage {

struct HeaderValue {
  std::string main;  // the text before the first ";", trimmed
  // Parameter names in lower case, values unquoted, in the order sent.
  std::vector<std::pair<std::string, std::string>> params;

  // The first parameter of that (lower-case) name.
  const std::string* param(std::string_view lower_name) const;
};

// nullopt when a quoted value is not closed. Parameters without "=" are
// skipped. In a quoted value only \" and \\ are escapes; any other backslash
// stays, so unescaped Windows paths survive.
std::optional<HeaderValue> parse_header_value(std::string_view value);

// An RFC 5987 extended value (charset'language'percent-encoded) in UTF-8 or
// ISO-8859-1, returned as UTF-8; nullopt for another charset, a bad escape or
// UTF-8 text that is not valid.
std::optional<std::string> decode_extended_value(std::string_view value);

}  // namespace tarnwick::storage
