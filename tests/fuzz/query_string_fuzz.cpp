// libFuzzer target for the query-string reader. Input: a control byte, then
// the query text. Properties:
//   - every key of the query reads as a plain model says: absent, duplicate,
//     or its decoded value (text: UTF-8 only), and int32/int64 agree with
//     std::from_chars on the decoded value (an optional "+" allowed);
//   - percent-encoding any bytes (each byte escaped or not by the control
//     byte's pattern, spaces as "+") decodes back to them;
//   - decoding never lengthens a component.

#include <cctype>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "fuzz_support.hpp"
#include "host/percent.hpp"
#include "host/utf8.hpp"
#include "host/json/text.hpp"
#include "host/query_string.hpp"

namespace {

using tarnwick::http::QueryReader;

// A second decoder, written differently from the reader's.
std::string model_decode(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 3;
    } else {
      out += text[i] == '+' ? ' ' : text[i];
      ++i;
    }
  }
  return out;
}

template <typename Integer>
std::optional<Integer> model_integer(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  Integer value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

template <typename Integer, typename Read>
void check_integer(const Read& read, std::string_view key, int count, const std::string& value) {
  if (count == 0) {
    FUZZ_CHECK(read && !*read);
    return;
  }
  if (count > 1) {
    FUZZ_CHECK(!read && read.error() == "duplicate field `" + std::string(key) + "`");
    return;
  }
  const auto expected = model_integer<Integer>(value);
  FUZZ_CHECK(read.has_value() == expected.has_value());
  if (read) FUZZ_CHECK(*read && **read == *expected);
  if (!read) FUZZ_CHECK(read.error().starts_with(std::string(key) + ": "));
}

std::string encode(std::string_view bytes, std::uint8_t pattern) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    const bool plain = ((pattern >> (i % 8)) & 1) != 0 && c != '%' && c != '+' && c != ' ';
    if (plain) {
      out += static_cast<char>(c);
    } else if (c == ' ' && (pattern & 1) != 0) {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += (pattern & 2) != 0 ? static_cast<char>(std::tolower(hex[c & 15])) : hex[c & 15];
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  const std::uint8_t pattern = input.byte();
  const std::string_view query = input.rest();

  FUZZ_CHECK(tarnwick::percent::form_decode(query) == model_decode(query));
  FUZZ_CHECK(tarnwick::percent::form_decode(query).size() <= query.size());
  FUZZ_CHECK(tarnwick::percent::form_decode(encode(query, pattern)) == query);
  const auto utf8 = tarnwick::http::form_decode_utf8(query);
  FUZZ_CHECK(utf8.has_value() == tarnwick::utf8::is_valid(model_decode(query)));

  // The model: pairs split at "&", key up to the first "=", empty pairs skipped.
  std::map<std::string, std::pair<int, std::string>> keys;
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view pair = query.substr(start, end - start);
    start = end + 1;
    if (pair.empty()) continue;
    const std::size_t equals = pair.find('=');
    auto& entry = keys[model_decode(pair.substr(0, equals))];
    ++entry.first;
    entry.second = equals == std::string_view::npos ? std::string() : model_decode(pair.substr(equals + 1));
  }

  const QueryReader reader = QueryReader::parse("/p?" + std::string(query));
  std::size_t checked = 0;
  for (const auto& [key, entry] : keys) {
    if (++checked > 16) break;
    const auto& [count, value] = entry;
    const auto text = reader.text(key);
    if (count > 1) {
      FUZZ_CHECK(!text && text.error() == "duplicate field `" + key + "`");
    } else if (tarnwick::utf8::is_valid(value)) {
      FUZZ_CHECK(text && *text && **text == value);
    } else {
      FUZZ_CHECK(!text && text.error() == key + ": invalid UTF-8 in decoded value");
    }
    check_integer<std::int64_t>(reader.int64(key), key, count, value);
    check_integer<std::int32_t>(reader.int32(key), key, count, value);
  }
  // A key nobody sent is absent, and required fields report it.
  const std::string absent = "\x01" "absent";
  if (!keys.contains(absent)) {
    FUZZ_CHECK(reader.text(absent) && !*reader.text(absent));
    tarnwick::http::QueryFields fields(reader);
    (void)fields.required_int64(absent);
    FUZZ_CHECK(fields.error() == "missing field `" + absent + "`");
  }
  // Without "?" there are no keys at all.
  const QueryReader none = QueryReader::parse("/p");
  for (const auto& [key, entry] : keys) {
    FUZZ_CHECK(none.text(key) && !*none.text(key));
    break;
  }
  return 0;
}
