// libFuzzer target for the free-form body-key rules. Input: a key, "\n", then
// the body. For that key and the body's first keys, text_key, integer_key and
// json_key must agree with a plain walk over the members (the last member of
// a name counts; other kinds read as absent), integer_key with an exact
// decimal reading of the number's text, and low16/low32 with modular
// arithmetic.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "host/json/body_keys.hpp"
#include "host/json/document.hpp"

namespace {

using tarnwick::json::Document;
using tarnwick::json::View;

// The exact value of "-?digits" when it fits 64 signed bits.
std::optional<std::int64_t> exact_integer(std::string_view text) {
  bool negative = false;
  if (!text.empty() && text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  __int128 value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > (__int128{1} << 64)) return std::nullopt;
  }
  if (negative) value = -value;
  if (value < INT64_MIN || value > INT64_MAX) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

void check_key(const View& body, std::string_view key) {
  std::optional<View> last;
  if (body.is_object()) {
    for (const auto member : body.members()) {
      if (member.key.string_value() == key) last = member.value;
    }
  }
  const auto text = tarnwick::json::text_key(body, key);
  const auto integer = tarnwick::json::integer_key(body, key);
  const auto json = tarnwick::json::json_key(body, key);

  FUZZ_CHECK(json.has_value() == last.has_value());
  if (!last) {
    FUZZ_CHECK(!text && !integer);
    return;
  }
  FUZZ_CHECK(*json == last->raw());
  FUZZ_CHECK(text.has_value() == last->is_string());
  if (text) FUZZ_CHECK(*text == last->string_value());
  std::optional<std::int64_t> expected;
  if (last->is_number()) expected = exact_integer(last->raw());
  FUZZ_CHECK(integer == expected);
  if (integer) {
    const auto low16 = static_cast<std::int64_t>(((*integer % 65536) + 65536) % 65536);
    const auto low32 = static_cast<std::int64_t>(((*integer % 4294967296LL) + 4294967296LL) % 4294967296LL);
    FUZZ_CHECK(tarnwick::json::low16(*integer) == (low16 >= 32768 ? low16 - 65536 : low16));
    FUZZ_CHECK(tarnwick::json::low32(*integer) == (low32 >= 2147483648LL ? low32 - 4294967296LL : low32));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  const std::string key(input.field());
  auto body = Document::parse(std::string(input.rest()));
  if (!body) return 0;
  const View root = body->root();
  check_key(root, key);
  FUZZ_CHECK(tarnwick::json::text_key(*body, key) == tarnwick::json::text_key(root, key));
  if (root.is_object()) {
    std::size_t count = 0;
    for (const auto member : root.members()) {
      if (++count > 8) break;
      check_key(root, member.key.string_value());
    }
  }
  return 0;
}
