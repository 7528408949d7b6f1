// libFuzzer target for the list-valued settings (CORS origins, IP allowlist)
// and the text rules under them. The whole input is the setting's value.
// Properties:
//   - split_setting_list gives non-empty pieces free of separators, which
//     joined with "," split again to themselves; trimming is idempotent and
//     agrees with the upload path's own trimming;
//   - load_cors_origins gives exactly those pieces (or the defaults when the
//     value is not UTF-8), refusing only control characters or an empty list;
//   - load_ip_allowlist gives one network per piece, each containing its own
//     address, and the networks written out again load to the same list;
//   - parse_decimal agrees with std::from_chars.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "fuzz_support.hpp"
#include "host/utf8.hpp"
#include "host/trim.hpp"
#include "host/decimal.hpp"
#include "host/json/text.hpp"
#include "host/setting_text.hpp"
#include "host/settings.hpp"
#include "storage/header_params.hpp"
#include "storage/stored_name.hpp"

namespace {

tarnwick::EnvReader env_with(std::string key, std::string value) {
  return [key = std::move(key), value = std::move(value)](std::string_view asked) -> std::optional<std::string> {
    if (asked == key) return value;
    return std::nullopt;
  };
}

std::string join(const std::vector<std::string>& pieces, std::string_view separator) {
  std::string out;
  for (const auto& piece : pieces) {
    if (!out.empty()) out += separator;
    out += piece;
  }
  return out;
}

template <typename Integer>
void check_decimal(std::string_view text) {
  const auto parsed = tarnwick::decimal::parse<Integer>(text);
  std::string_view digits = text;
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
    if (digits.starts_with('-')) digits = "x";
  }
  Integer value{};
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  const bool expected = !digits.empty() && error == std::errc() && end == digits.data() + digits.size();
  FUZZ_CHECK(parsed.has_value() == expected);
  if (parsed) FUZZ_CHECK(*parsed == value);
  if (!parsed && text.empty()) FUZZ_CHECK(parsed.error() == "cannot parse integer from empty string");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const bool utf8 = tarnwick::utf8::is_valid(text);

  const auto pieces = tarnwick::split_setting_list(text);
  std::size_t total = 0;
  for (const auto& piece : pieces) {
    FUZZ_CHECK(!piece.empty());
    total += piece.size();
    if (utf8) {
      FUZZ_CHECK(tarnwick::split_setting_list(piece) == std::vector<std::string>{piece});
      FUZZ_CHECK(tarnwick::trim::unicode_white_space(piece) == piece);
    }
  }
  FUZZ_CHECK(total <= text.size());
  if (utf8) FUZZ_CHECK(tarnwick::split_setting_list(join(pieces, ",")) == pieces);

  const std::string_view trimmed = tarnwick::trim::unicode_white_space(text);
  FUZZ_CHECK(tarnwick::trim::unicode_white_space(trimmed) == trimmed);
  FUZZ_CHECK(trimmed.data() >= text.data() && trimmed.data() + trimmed.size() <= text.data() + text.size());
  if (utf8) {
    const auto candidate = tarnwick::storage::chosen_path_candidate(text, "");
    FUZZ_CHECK(candidate.has_value() == !trimmed.empty());
    if (candidate) FUZZ_CHECK(*candidate == trimmed);
  }

  const auto origins = tarnwick::load_cors_origins(env_with("CORS_ALLOWED_ORIGINS", text));
  if (!utf8) {
    FUZZ_CHECK(origins && *origins == tarnwick::split_setting_list(tarnwick::default_cors_origins));
  } else {
    bool plain = true;
    for (const auto& piece : pieces) {
      for (const char c : piece) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && byte != '\t') || byte == 0x7F) plain = false;
      }
    }
    FUZZ_CHECK(origins.has_value() == (plain && !pieces.empty()));
    if (origins) FUZZ_CHECK(*origins == pieces);
  }

  const auto allowlist = tarnwick::load_ip_allowlist(env_with("IP_ALLOWLIST", text));
  if (!utf8) FUZZ_CHECK(allowlist && allowlist->empty());
  if (allowlist && utf8) {
    FUZZ_CHECK(allowlist->size() == pieces.size());
    std::vector<std::string> written;
    for (const auto& network : *allowlist) {
      FUZZ_CHECK(network.prefix_length <= (network.address.is_v4() ? 32u : 128u));
      FUZZ_CHECK(network.contains(network.address));
      written.push_back(network.address.to_string() + "/" + std::to_string(network.prefix_length));
    }
    const auto again = tarnwick::load_ip_allowlist(env_with("IP_ALLOWLIST", join(written, " ;\t")));
    FUZZ_CHECK(again && again->size() == allowlist->size());
    for (std::size_t i = 0; again && i < again->size(); ++i) {
      FUZZ_CHECK((*again)[i].address == (*allowlist)[i].address);
      FUZZ_CHECK((*again)[i].prefix_length == (*allowlist)[i].prefix_length);
    }
  } else if (!allowlist) {
    FUZZ_CHECK(allowlist.error().text.starts_with("invalid IP_ALLOWLIST entry: "));
  }

  if (size <= 64) {
    check_decimal<std::int64_t>(text);
    check_decimal<std::int32_t>(text);
    check_decimal<std::uint16_t>(text);
    check_decimal<std::uint64_t>(text);
  }
  return 0;
}
