/*
 * Converts between Unix seconds and HTTP date text. Parsing tries three fixed layouts in turn;
 * each walks its own Cursor over the text, collects numbers and table positions, and hands them to
 * to_unix_seconds, where the calendar date is validated. Because each attempt starts with a fresh
 * Cursor, a failed layout leaves nothing behind for the next one. Formatting goes the other way:
 * std::chrono splits the instant and the same name tables supply the words.
 */
#include "host/http_date.hpp"

#include <array>
#include <chrono>

#include "host/trim.hpp"

namespace tarnwick::http {
namespace {

// Fixed English names: the process locale must never change what goes on the wire.
constexpr std::array<std::string_view, 7> short_days = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> long_days = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
// The position is a zero-based month, so to_unix_seconds adds 1 to it and format_http_date
// subtracts 1 before the lookup.
constexpr std::array<std::string_view, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Keeps just the last two decimal digits and pads with a zero: 6 gives "06", 94 gives "94".
void append_two_digits(std::string& out, unsigned value) {
  out.push_back(static_cast<char>('0' + value / 10 % 10));
  out.push_back(static_cast<char>('0' + value % 10));
}

// A cursor over the header text; every reader consumes only on success.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : rest_(text) {}

  bool done() const { return rest_.empty(); }

  // The match is exact, letter case included.
  bool literal(std::string_view expected) {
    if (!rest_.starts_with(expected)) return false;
    rest_.remove_prefix(expected.size());
    return true;
  }

  // Exactly `count` decimal digits.
  std::optional<int> digits(std::size_t count) {
    // The length test comes first because the loop indexes rest_ without further checks.
    if (rest_.size() < count) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const char c = rest_[i];
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    rest_.remove_prefix(count);
    return value;
  }

  // Gives the position of the name found at the cursor. No name in the tables is a prefix of
  // another in the same table, so the order of the tries does not matter.
  template <std::size_t N>
  std::optional<int> one_of(const std::array<std::string_view, N>& names) {
    for (std::size_t i = 0; i < N; ++i) {
      if (literal(names[i])) return static_cast<int>(i);
    }
    return std::nullopt;
  }

  // "hh:mm:ss" as seconds of the day.
  std::optional<int> time_of_day() {
    const auto hours = digits(2);
    if (!hours || !literal(":")) return std::nullopt;
    const auto minutes = digits(2);
    if (!minutes || !literal(":")) return std::nullopt;
    const auto seconds = digits(2);
    // 60 allows a leap second, which the epoch count folds into the next minute.
    if (!seconds || *hours > 23 || *minutes > 59 || *seconds > 60) return std::nullopt;
    // 08:49:37 gives 8 * 3600 + 49 * 60 + 37 = 31777.
    return *hours * 3600 + *minutes * 60 + *seconds;
  }

 private:
  std::string_view rest_;
};

std::optional<std::int64_t> to_unix_seconds(int year, int month_index, int day, int seconds_of_day) {
  using namespace std::chrono;
  const year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month_index + 1)},
                            std::chrono::day{static_cast<unsigned>(day)}};
  // The readers check digits but not the calendar, so day 00 or 31 Feb gets this far and is
  // refused here.
  if (!date.ok()) return std::nullopt;
  const auto days_since_epoch = sys_days{date}.time_since_epoch().count();
  // 6 Nov 1994 is day 9075, so with 31777 seconds the result is 784111777. The day count is
  // widened before the multiplication. Dates before 1970 come out negative.
  return static_cast<std::int64_t>(days_since_epoch) * 86400 + seconds_of_day;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<std::int64_t> parse_preferred(std::string_view text) {
  Cursor in(text);
  // The weekday has to be a known name, but its position is dropped and not compared with the
  // date.
  if (!in.one_of(short_days) || !in.literal(", ")) return std::nullopt;
  const auto day = in.digits(2);
  if (!day || !in.literal(" ")) return std::nullopt;
  const auto month = in.one_of(months);
  if (!month || !in.literal(" ")) return std::nullopt;
  const auto year = in.digits(4);
  if (!year || !in.literal(" ")) return std::nullopt;
  const auto time = in.time_of_day();
  // The done() test refuses any text after the zone.
  if (!time || !in.literal(" GMT") || !in.done()) return std::nullopt;
  return to_unix_seconds(*year, *month, *day, *time);
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
std::optional<std::int64_t> parse_rfc850(std::string_view text) {
  Cursor in(text);
  if (!in.one_of(long_days) || !in.literal(", ")) return std::nullopt;
  const auto day = in.digits(2);
  if (!day || !in.literal("-")) return std::nullopt;
  const auto month = in.one_of(months);
  if (!month || !in.literal("-")) return std::nullopt;
  const auto short_year = in.digits(2);
  if (!short_year || !in.literal(" ")) return std::nullopt;
  const auto time = in.time_of_day();
  if (!time || !in.literal(" GMT") || !in.done()) return std::nullopt;
  // Two-digit years: 70 and later are the 1900s, the rest the 2000s.
  const int year = *short_year >= 70 ? 1900 + *short_year : 2000 + *short_year;
  return to_unix_seconds(year, *month, *day, *time);
}

// "Sun Nov  6 08:49:37 1994"
std::optional<std::int64_t> parse_asctime(std::string_view text) {
  Cursor in(text);
  if (!in.one_of(short_days) || !in.literal(" ")) return std::nullopt;
  const auto month = in.one_of(months);
  if (!month || !in.literal(" ")) return std::nullopt;
  std::optional<int> day;
  // The day is padded with a space, not a zero. One space was consumed after the month, so a
  // second one here means a single digit follows, as in "Nov  6".
  if (in.literal(" ")) {
    day = in.digits(1);
  } else {
    day = in.digits(2);
  }
  if (!day || !in.literal(" ")) return std::nullopt;
  const auto time = in.time_of_day();
  if (!time || !in.literal(" ")) return std::nullopt;
  const auto year = in.digits(4);
  if (!year || !in.done()) return std::nullopt;
  return to_unix_seconds(*year, *month, *day, *time);
}

}  // namespace

std::string format_http_date(std::int64_t unix_seconds) {
  using namespace std::chrono;
  const sys_seconds instant{seconds{unix_seconds}};
  // floor rounds towards the past, so -1 falls on 31 Dec 1969 and the clock below reads 23:59:59
  // instead of a negative time.
  const sys_days day_point = floor<days>(instant);
  const year_month_day date{day_point};
  const hh_mm_ss clock{instant - day_point};
  const weekday day_of_week{day_point};

  std::string out;
  // 29 is the exact length of the preferred form.
  out.reserve(29);
  // c_encoding() counts from Sunday as 0, the order of short_days.
  out += short_days[day_of_week.c_encoding()];
  out += ", ";
  append_two_digits(out, static_cast<unsigned>(date.day()));
  out += ' ';
  out += months[static_cast<unsigned>(date.month()) - 1];
  out += ' ';
  const int year = static_cast<int>(date.year());
  // The year is written as two halves, 1994 as "19" and "94", which suits years 0 to 9999.
  append_two_digits(out, static_cast<unsigned>(year / 100));
  append_two_digits(out, static_cast<unsigned>(year % 100));
  out += ' ';
  append_two_digits(out, static_cast<unsigned>(clock.hours().count()));
  out += ':';
  append_two_digits(out, static_cast<unsigned>(clock.minutes().count()));
  out += ':';
  append_two_digits(out, static_cast<unsigned>(clock.seconds().count()));
  out += " GMT";
  return out;
}

std::optional<std::int64_t> parse_http_date(std::string_view text) {
  text = trim::blanks(text);
  // The order does not affect the result: "Sunday, ..." matches "Sun" here but then fails on the
  // comma, and asctime text has no comma at all.
  if (auto preferred = parse_preferred(text)) return preferred;
  if (auto rfc850 = parse_rfc850(text)) return rfc850;
  return parse_asctime(text);
}

}  // namespace tarnwick::http
