#include "storage/header_params.hpp"

#include <cstdint>

namespace tarnwick::storage {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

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
    if (c == '\\' && i + 1 < text.size() && (text[i + 1] == '"' || text[i + 1] == '\\')) {
      out.push_back(text[++i]);
      continue;
    }
    out.push_back(c);
  }
  return std::nullopt;
}

void append_utf8(std::string& out, unsigned code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

}  // namespace

const std::string* HeaderValue::param(std::string_view lower_name) const {
  for (const auto& [name, value] : params) {
    if (name == lower_name) return &value;
  }
  return nullptr;
}

std::optional<HeaderValue> parse_header_value(std::string_view value) {
  HeaderValue result;
  std::size_t pos = value.find(';');
  result.main = std::string(trim_blanks(value.substr(0, pos)));
  while (pos != std::string_view::npos && pos < value.size()) {
    ++pos;  // past ";"
    while (pos < value.size() && is_blank(value[pos])) ++pos;
    const std::size_t name_end = value.find_first_of("=;", pos);
    if (name_end == std::string_view::npos || value[name_end] == ';') {
      pos = name_end;  // a parameter without a value
      continue;
    }
    std::string name = ascii_lower(trim_blanks(value.substr(pos, name_end - pos)));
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
      param_value = std::string(trim_blanks(value.substr(pos, end == std::string_view::npos ? end : end - pos)));
      pos = end;
    }
    if (!name.empty()) result.params.emplace_back(std::move(name), std::move(param_value));
  }
  return result;
}

std::optional<std::string> decode_extended_value(std::string_view value) {
  const std::size_t first = value.find('\'');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = value.find('\'', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const std::string_view charset = value.substr(0, first);
  const bool utf8 = ascii_iequals(charset, "utf-8");
  const bool latin1 = ascii_iequals(charset, "iso-8859-1");
  if (!utf8 && !latin1) return std::nullopt;

  std::string out;
  const std::string_view encoded = value.substr(second + 1);
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    unsigned byte = static_cast<unsigned char>(encoded[i]);
    if (encoded[i] == '%') {
      if (i + 2 >= encoded.size()) return std::nullopt;
      const int high = hex_digit(encoded[i + 1]);
      const int low = hex_digit(encoded[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      byte = static_cast<unsigned>(high * 16 + low);
      i += 2;
    }
    if (utf8) {
      out.push_back(static_cast<char>(byte));
    } else {
      append_utf8(out, byte);
    }
  }
  if (!is_valid_utf8(out)) return std::nullopt;
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

bool is_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t length;
    std::uint32_t code_point;
    std::uint32_t minimum;
    if ((c & 0xE0) == 0xC0) {
      length = 2, code_point = c & 0x1F, minimum = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3, code_point = c & 0x0F, minimum = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4, code_point = c & 0x07, minimum = 0x10000;
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) < length) return false;
    for (std::size_t i = 1; i < length; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      code_point = (code_point << 6) | (p[i] & 0x3F);
    }
    if (code_point < minimum || code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) return false;
    p += length;
  }
  return true;
}

}  // namespace tarnwick::storage
