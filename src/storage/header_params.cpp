/*
 * Splits a header value at its semicolons into main text and parameters, and decodes extended
 * values separately. parse_header_value moves one position, pos, through the text; read_quoted
 * advances that same position past a quoted value, so semicolons inside quotes separate nothing.
 * Extended values stay encoded in params until a caller passes them to decode_extended_value.
 */
#include "storage/header_params.hpp"

#include "host/ascii.hpp"
#include "host/percent.hpp"
#include "host/trim.hpp"
#include "host/utf8.hpp"

namespace tarnwick::storage {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Reads a quoted string whose opening quote is at text[pos]; on success pos is
// just past the closing quote.
std::optional<std::string> read_quoted(std::string_view text, std::size_t& pos) {
  std::string out;
  for (std::size_t i = pos + 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      pos = i + 1;
      return out;
    }
    // Skipping the escaped character here keeps \" from closing the string.
    if (c == '\\' && i + 1 < text.size() && (text[i + 1] == '"' || text[i + 1] == '\\')) {
      out.push_back(text[++i]);
      continue;
    }
    out.push_back(c);
  }
  return std::nullopt;
}

}  // namespace

// The comparison is exact, so the argument must already be lower case. The pointer refers into
// params and lasts only as long as that vector is unchanged.
const std::string* HeaderValue::param(std::string_view lower_name) const {
  for (const auto& [name, value] : params) {
    if (name == lower_name) return &value;
  }
  return nullptr;
}

std::optional<HeaderValue> parse_header_value(std::string_view value) {
  HeaderValue result;
  std::size_t pos = value.find(';');
  result.main = std::string(trim::blanks(value.substr(0, pos)));
  // At the top of each round pos is on a ";" or is npos.
  while (pos != std::string_view::npos && pos < value.size()) {
    ++pos;  // past ";"
    while (pos < value.size() && is_blank(value[pos])) ++pos;
    // Stopping at either character keeps a bare parameter apart from the next one: in "x; b=1", x
    // is skipped and b gets "1".
    const std::size_t name_end = value.find_first_of("=;", pos);
    if (name_end == std::string_view::npos || value[name_end] == ';') {
      pos = name_end;  // a parameter without a value
      continue;
    }
    std::string name = ascii::lowered(trim::blanks(value.substr(pos, name_end - pos)));
    pos = name_end + 1;
    while (pos < value.size() && is_blank(value[pos])) ++pos;
    std::string param_value;
    if (pos < value.size() && value[pos] == '"') {
      auto quoted = read_quoted(value, pos);
      if (!quoted) return std::nullopt;
      param_value = std::move(*quoted);
      pos = value.find(';', pos);  // anything between the quote and ";" is dropped
    } else {
      const std::size_t end = value.find(';', pos);
      param_value = std::string(trim::blanks(value.substr(pos, end == std::string_view::npos ? end : end - pos)));
      pos = end;
    }
    if (!name.empty()) result.params.emplace_back(std::move(name), std::move(param_value));
  }
  return result;
}

std::optional<std::string> decode_extended_value(std::string_view value) {
  const std::size_t first = value.find('\'');
  if (first == std::string_view::npos) return std::nullopt;
  // Only the first two apostrophes separate fields; the language between them is ignored.
  const std::size_t second = value.find('\'', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const std::string_view charset = value.substr(0, first);
  const bool latin1 = ascii::iequals(charset, "iso-8859-1");
  if (!latin1 && !ascii::iequals(charset, "utf-8")) return std::nullopt;

  auto bytes = percent::decode(value.substr(second + 1));
  if (!bytes) return std::nullopt;
  if (latin1) {
    std::string out;
    // ISO-8859-1 bytes equal their code points, so %E9 becomes U+00E9, stored as C3 A9.
    for (const char byte : *bytes) utf8::append(out, static_cast<unsigned char>(byte));
    return out;
  }
  if (!utf8::is_valid(*bytes)) return std::nullopt;
  return bytes;
}

}  // namespace tarnwick::storage
