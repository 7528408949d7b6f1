/*
 * Splits a Range header at "=" and "-" and turns the two numbers into inclusive offsets within the
 * file. Syntax is judged before the file size, so a malformed header yields the whole file even
 * where its numbers would miss the file.
 */
#include "host/byte_range.hpp"

#include <limits>
#include <optional>

#include "host/ascii.hpp"
#include "host/trim.hpp"

namespace tarnwick::http {
namespace {

constexpr std::uint64_t saturated = std::numeric_limits<std::uint64_t>::max();

// One or more decimal digits; a number too big for 64 bits saturates, which
// keeps its meaning (past the end of any file) without overflow.
std::optional<std::uint64_t> parse_position(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // The test runs before multiplying, so nothing wraps. Once saturated, the value stays there
    // for all further digits.
    value = value > (saturated - digit) / 10 ? saturated : value * 10 + digit;
  }
  return value;
}

}  // namespace

RangeDecision decide_byte_range(std::string_view header, std::uint64_t size) {
  const RangeDecision whole{};
  header = trim::blanks(header);
  const auto equals = header.find('=');
  if (equals == std::string_view::npos || !ascii::iequals(trim::blanks(header.substr(0, equals)), "bytes")) {
    return whole;
  }
  const std::string_view spec = trim::blanks(header.substr(equals + 1));
  if (spec.find(',') != std::string_view::npos) return whole;
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos) return whole;
  const std::string_view first_text = spec.substr(0, dash);
  const std::string_view last_text = spec.substr(dash + 1);

  if (first_text.empty()) {
    // "-n": the last n bytes.
    const auto suffix_length = parse_position(last_text);
    // "bytes=-" ends here too, since its number is empty.
    if (!suffix_length) return whole;
    if (*suffix_length == 0 || size == 0) return {RangeOutcome::unsatisfiable};
    // A suffix longer than the file is cut to it: "bytes=-500" on 200 bytes gives 0 to 199.
    const std::uint64_t length = *suffix_length < size ? *suffix_length : size;
    return {RangeOutcome::partial, size - length, size - 1};
  }

  const auto first = parse_position(first_text);
  if (!first) return whole;
  std::uint64_t last = saturated;
  if (!last_text.empty()) {
    const auto parsed_last = parse_position(last_text);
    if (!parsed_last || *parsed_last < *first) return whole;
    last = *parsed_last;
  }
  // This also catches an empty file, so size - 1 below cannot wrap. For 1000 bytes,
  // "bytes=900-2000" gives 900 to 999.
  if (*first >= size) return {RangeOutcome::unsatisfiable};
  return {RangeOutcome::partial, *first, last < size ? last : size - 1};
}

}  // namespace tarnwick::http
