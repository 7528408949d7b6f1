#include "host/query_string.hpp"

#include <limits>

#include "host/json/text.hpp"

namespace tarnwick::http {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Optional sign and ASCII digits, checked digit by digit so the first fault
// decides the description, as the common integer parsers word it.
template <typename Integer>
std::expected<Integer, std::string_view> parse_integer(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  bool negative = false;
  std::size_t i = 0;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    i = 1;
    if (text.size() == 1) return std::unexpected("invalid digit found in string");
  }
  Integer value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    const auto digit = static_cast<Integer>(c - '0');
    if (negative) {
      if (__builtin_mul_overflow(value, Integer{10}, &value) || __builtin_sub_overflow(value, digit, &value)) {
        return std::unexpected("number too small to fit in target type");
      }
    } else {
      if (__builtin_mul_overflow(value, Integer{10}, &value) || __builtin_add_overflow(value, digit, &value)) {
        return std::unexpected("number too large to fit in target type");
      }
    }
  }
  return value;
}

}  // namespace

std::string form_decode(std::string_view component) {
  std::string out;
  out.reserve(component.size());
  for (std::size_t i = 0; i < component.size(); ++i) {
    const char c = component[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < component.size() && hex_value(component[i + 1]) >= 0 &&
               hex_value(component[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(component[i + 1]) * 16 + hex_value(component[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::expected<std::string, std::string> form_decode_utf8(std::string_view component) {
  std::string decoded = form_decode(component);
  if (!json::is_valid_utf8(decoded)) return std::unexpected(std::string("invalid UTF-8 in decoded value"));
  return decoded;
}

QueryReader QueryReader::parse(std::string_view target) {
  const std::size_t question = target.find('?');
  if (question == std::string_view::npos) return from_query({});
  return from_query(target.substr(question + 1));
}

QueryReader QueryReader::from_query(std::string_view query) {
  QueryReader reader;
  reader.query_ = std::string(query);
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view pair = query.substr(start, end - start);
    if (!pair.empty()) {
      const std::size_t equals = pair.find('=');
      const std::string_view key = pair.substr(0, equals);
      Pair entry{form_decode(key), start, 0};
      if (equals != std::string_view::npos) {
        entry.value_begin = start + equals + 1;
        entry.value_size = pair.size() - equals - 1;
      }
      reader.pairs_.push_back(std::move(entry));
    }
    start = end + 1;
  }
  return reader;
}

std::expected<std::optional<std::string>, std::string> QueryReader::single_value(std::string_view key) const {
  const Pair* found = nullptr;
  for (const Pair& pair : pairs_) {
    if (pair.key != key) continue;
    if (found != nullptr) return std::unexpected("duplicate field `" + std::string(key) + "`");
    found = &pair;
  }
  if (found == nullptr) return std::nullopt;
  return form_decode(std::string_view(query_).substr(found->value_begin, found->value_size));
}

template <typename Integer>
std::expected<std::optional<Integer>, std::string> QueryReader::integer(std::string_view key) const {
  auto value = single_value(key);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return std::nullopt;
  auto parsed = parse_integer<Integer>(**value);
  if (!parsed) return std::unexpected(std::string(key) + ": " + std::string(parsed.error()));
  return *parsed;
}

std::expected<std::optional<std::int32_t>, std::string> QueryReader::int32(std::string_view key) const {
  return integer<std::int32_t>(key);
}

std::expected<std::optional<std::int64_t>, std::string> QueryReader::int64(std::string_view key) const {
  return integer<std::int64_t>(key);
}

std::expected<std::optional<std::string>, std::string> QueryReader::text(std::string_view key) const {
  auto value = single_value(key);
  if (!value) return std::unexpected(std::move(value.error()));
  if (*value && !json::is_valid_utf8(**value)) {
    return std::unexpected(std::string(key) + ": invalid UTF-8 in decoded value");
  }
  return value;
}

Response query_rejection(std::string_view description, unsigned version) {
  return plain_text(bhttp::status::bad_request, "Failed to deserialize query string: " + std::string(description),
                    version);
}

}  // namespace tarnwick::http
