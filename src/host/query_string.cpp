/*
 * Splits a query string into key and value pairs once, then answers typed lookups by key. Keys are
 * decoded while splitting, but values stay as offsets into the stored query and are decoded when
 * read, so a bad value matters only if its key is asked for. The lookups share one search that
 * refuses repeated keys, and their error texts are what query_rejection() wraps into a 400 answer.
 */
#include "host/query_string.hpp"

#include "host/decimal.hpp"
#include "host/percent.hpp"
#include "host/utf8.hpp"

namespace tarnwick::http {

std::expected<std::string, std::string> form_decode_utf8(std::string_view component) {
  std::string decoded = percent::form_decode(component);
  // Checked after decoding, because escapes such as %FF can produce bytes that are not UTF-8.
  if (!utf8::is_valid(decoded)) return std::unexpected(std::string("invalid UTF-8 in decoded value"));
  return decoded;
}

QueryReader QueryReader::parse(std::string_view target) {
  const std::size_t question = target.find('?');
  if (question == std::string_view::npos) return from_query({});
  // Only the first "?" separates; later ones belong to the query.
  return from_query(target.substr(question + 1));
}

QueryReader QueryReader::from_query(std::string_view query) {
  QueryReader reader;
  reader.query_ = std::string(query);
  std::size_t start = 0;
  // The last pair sets start to size + 1, which ends the loop. Empty pairs, as in "a=1&&b=2", are
  // skipped.
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view pair = query.substr(start, end - start);
    if (!pair.empty()) {
      const std::size_t equals = pair.find('=');
      const std::string_view key = pair.substr(0, equals);
      // A key without "=" keeps size 0 and so reads as present with an empty value.
      Pair entry{percent::form_decode(key), start, 0};
      if (equals != std::string_view::npos) {
        // Offsets, unlike views, stay valid when the reader is copied or moved. In "a=1&bc=23" the
        // second pair starts at 4 with "=" at 2, so its value begins at 7 and has size 2.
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
    // The search goes on past the first match just to find a repeat.
    if (found != nullptr) return std::unexpected("duplicate field `" + std::string(key) + "`");
    found = &pair;
  }
  if (found == nullptr) return std::nullopt;
  return percent::form_decode(std::string_view(query_).substr(found->value_begin, found->value_size));
}

template <typename Integer>
std::expected<std::optional<Integer>, std::string> QueryReader::integer(std::string_view key) const {
  auto value = single_value(key);
  if (!value) return std::unexpected(std::move(value.error()));
  // An absent key ends here as an empty success; a present but empty value goes on to the parser.
  if (!*value) return std::nullopt;
  auto parsed = decimal::parse<Integer>(**value);
  if (!parsed) return std::unexpected(std::string(key) + ": " + parsed.error());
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
  if (*value && !utf8::is_valid(**value)) {
    return std::unexpected(std::string(key) + ": invalid UTF-8 in decoded value");
  }
  return value;
}

Response query_rejection(std::string_view description, unsigned version) {
  return plain_text(bhttp::status::bad_request, "Failed to deserialize query string: " + std::string(description),
                    version);
}

}  // namespace tarnwick::http
