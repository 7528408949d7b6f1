/*
 * Converts between microsecond UTC time points and PostgreSQL's timestamp text. Writing splits the
 * value into a calendar day and a time of day; reading checks the fixed punctuation, then the
 * digits, then the ranges, and only then builds the time point. Writing covers more years than
 * reading accepts, so a BC date or a five-digit year does not survive a round trip.
 */
#include "host/pg/timestamp_text.hpp"

#include <chrono>
#include <cstdio>

namespace tarnwick::pg {
namespace {

// Reads exactly `count` ASCII digits starting at `pos`.
std::optional<int> digits(std::string_view text, std::size_t pos, std::size_t count) {
  // Checked before the loop so that no index runs past the text.
  if (pos + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

std::string format_timestamp(Timestamp value) {
  using namespace std::chrono;
  // floor rounds towards the past, so the time of day is never negative: one microsecond before
  // 1970 becomes 1969-12-31 23:59:59.999999.
  const auto day = floor<days>(value);
  const year_month_day date{day};
  const hh_mm_ss<microseconds> time{value - day};
  int year = static_cast<int>(date.year());
  const bool before_christ = year <= 0;  // PostgreSQL has no year 0: 0 is 1 BC
  // Year 0 becomes 1 BC and year -43 becomes 44 BC.
  if (before_christ) year = 1 - year;
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u %02d:%02d:%02d.%06lld%s", year,
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()), static_cast<long long>(time.subseconds().count()),
                before_christ ? " BC" : "");
  return buffer;
}

std::optional<Timestamp> parse_timestamp(std::string_view text) {
  using namespace std::chrono;
  // Fixed layout up to the seconds: YYYY-MM-DD HH:MM:SS (19 characters).
  if (text.size() < 19 || text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' ||
      text[16] != ':') {
    return std::nullopt;
  }
  const auto y = digits(text, 0, 4);
  const auto mo = digits(text, 5, 2);
  const auto d = digits(text, 8, 2);
  const auto h = digits(text, 11, 2);
  const auto mi = digits(text, 14, 2);
  const auto s = digits(text, 17, 2);
  if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
  if (*y < 1 || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;

  long long micros = 0;
  if (text.size() > 19) {
    // The size is at least 20 here, so this cannot wrap; a lone trailing "." gives 0 and is
    // refused below.
    const std::size_t fraction_digits = text.size() - 20;
    if (text[19] != '.' || fraction_digits < 1 || fraction_digits > 6) return std::nullopt;
    const auto fraction = digits(text, 20, fraction_digits);
    if (!fraction) return std::nullopt;
    micros = *fraction;
    // Scales the fraction to microseconds: ".25" reads as 25 and four more multiplications make it
    // 250000.
    for (std::size_t i = fraction_digits; i < 6; ++i) micros *= 10;
  }

  const year_month_day date{year{*y}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*d)}};
  // Needed before sys_days, which would roll a day such as February 30 over into March.
  if (!date.ok()) return std::nullopt;
  return Timestamp{sys_days{date}} + hours{*h} + minutes{*mi} + seconds{*s} + microseconds{micros};
}

}  // namespace tarnwick::pg
