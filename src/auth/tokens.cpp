/*
 * Makes the token strings and handles the time values that accompany them. utc_now cuts the clock
 * to microseconds, and format_expires_time turns such a value into text by splitting it into a
 * date, a time of day and an optional fraction.
 */
#include "auth/tokens.hpp"

#include <array>
#include <chrono>
#include <cstdint>

#include "api/row_ids.hpp"

namespace tarnwick::auth {
namespace {

// Zero-padded decimal of a fixed width.
void append_digits(std::string& out, std::int64_t value, int width) {
  // Digits are filled from the right, so 7 at width 2 gives "07". The value must not be negative
  // and the width must not exceed 20; digits beyond the width are dropped.
  char buffer[20];
  for (int i = width - 1; i >= 0; --i) {
    buffer[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(buffer, static_cast<std::size_t>(width));
}

}  // namespace

std::expected<std::string, std::string> new_token() { return api::new_uuid(api::UuidForm::hex_only); }

pg::Timestamp utc_now() {
  return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
}

std::string format_expires_time(pg::Timestamp time) {
  using namespace std::chrono;
  const auto day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss clock{floor<seconds>(time - day)};
  // Flooring, unlike truncation, keeps the fraction between 0 and 999999999 even for times before
  // 1970.
  const std::int64_t fraction_ns = duration_cast<nanoseconds>(time - floor<seconds>(time)).count();

  std::string out;
  out.reserve(26);
  append_digits(out, static_cast<int>(date.year()), 4);
  out.push_back('-');
  append_digits(out, static_cast<unsigned>(date.month()), 2);
  out.push_back('-');
  append_digits(out, static_cast<unsigned>(date.day()), 2);
  out.push_back('T');
  append_digits(out, clock.hours().count(), 2);
  out.push_back(':');
  append_digits(out, clock.minutes().count(), 2);
  out.push_back(':');
  append_digits(out, clock.seconds().count(), 2);
  // The shortest of 3, 6 or 9 digits that shows the fraction exactly.
  if (fraction_ns != 0) {
    out.push_back('.');
    // Trailing zeros within the chosen width stay: 120 ms prints ".120", while 120.5 ms is not
    // whole milliseconds and prints ".120500".
    if (fraction_ns % 1'000'000 == 0) {
      append_digits(out, fraction_ns / 1'000'000, 3);
    } else if (fraction_ns % 1'000 == 0) {
      append_digits(out, fraction_ns / 1'000, 6);
    } else {
      append_digits(out, fraction_ns, 9);
    }
  }
  return out;
}

}  // namespace tarnwick::auth
