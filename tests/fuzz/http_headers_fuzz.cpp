// libFuzzer target for the headers the file answers read: Range, and the
// dates of If-Modified-Since, If-Unmodified-Since and If-Range (static_files
// reads all three with parse_http_date; If-None-Match is only looked up).
// Input: a control byte, eight bytes of file size / timestamp, then the
// header text. Properties:
//   - decide_byte_range agrees with a model written from the grammar
//     (bytes=a-b, bytes=a-, bytes=-n; anything else is the whole file), a
//     partial answer lies inside the file, and surrounding blanks or the
//     unit's letter case change nothing;
//   - a parsed date lies within years 0..9999, its preferred form reads back
//     to it (and equals the input, day name aside, when that was preferred);
//   - any time formats to 29 bytes and reads back in all three forms.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "host/byte_range.hpp"
#include "host/http_date.hpp"

namespace {

using tarnwick::http::RangeDecision;
using tarnwick::http::RangeOutcome;

constexpr std::int64_t first_second = -62167219200;  // 0000-01-01T00:00:00Z
constexpr std::int64_t last_second = 253402300799;   // 9999-12-31T23:59:59Z

bool operator==(const RangeDecision& a, const RangeDecision& b) {
  if (a.outcome != b.outcome) return false;
  return a.outcome != RangeOutcome::partial || (a.first == b.first && a.last == b.last);
}

std::uint64_t saturating(const std::string& digits) {
  unsigned __int128 value = 0;
  for (const char c : digits) {
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > UINT64_MAX) return UINT64_MAX;
  }
  return static_cast<std::uint64_t>(value);
}

RangeDecision model_range(const std::string& header, std::uint64_t size) {
  static const std::regex grammar("[ \t]*bytes[ \t]*=[ \t]*([0-9]*)-([0-9]*)[ \t]*", std::regex::icase);
  std::smatch match;
  if (!std::regex_match(header, match, grammar)) return {};
  const std::string first = match[1].str();
  const std::string last = match[2].str();
  if (first.empty() && last.empty()) return {};
  if (first.empty()) {
    const std::uint64_t length = saturating(last);
    if (length == 0 || size == 0) return {RangeOutcome::unsatisfiable};
    return {RangeOutcome::partial, size - std::min(length, size), size - 1};
  }
  const std::uint64_t from = saturating(first);
  const std::uint64_t to = last.empty() ? UINT64_MAX : saturating(last);
  if (to < from) return {};
  if (from >= size) return {RangeOutcome::unsatisfiable};
  return {RangeOutcome::partial, from, std::min(to, size - 1)};
}

void check_range(std::string_view header, std::uint64_t size) {
  const RangeDecision decision = tarnwick::http::decide_byte_range(header, size);
  if (decision.outcome == RangeOutcome::partial) FUZZ_CHECK(decision.first <= decision.last && decision.last < size);
  if (header.size() <= 256) FUZZ_CHECK(decision == model_range(std::string(header), size));
  FUZZ_CHECK(tarnwick::http::decide_byte_range(" \t" + std::string(header) + "\t ", size) == decision);
  std::string upper(header);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  FUZZ_CHECK(tarnwick::http::decide_byte_range(upper, size) == decision);
}

constexpr std::string_view long_days[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr std::string_view short_days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

void check_time(std::int64_t seconds) {
  const std::string preferred = tarnwick::http::format_http_date(seconds);
  FUZZ_CHECK(preferred.size() == 29);
  FUZZ_CHECK(tarnwick::http::parse_http_date(preferred) == seconds);
  // "Sun, 06 Nov 1994 08:49:37 GMT" taken apart into the other two forms.
  const std::string_view day_name = std::string_view(preferred).substr(0, 3);
  const std::string day = preferred.substr(5, 2);
  const std::string month = preferred.substr(8, 3);
  const std::string year = preferred.substr(12, 4);
  const std::string clock = preferred.substr(17, 8);
  const std::string asctime = std::string(day_name) + " " + month + " " + (day[0] == '0' ? " " + day.substr(1) : day) +
                              " " + clock + " " + year;
  FUZZ_CHECK(tarnwick::http::parse_http_date(asctime) == seconds);
  const int full_year = std::stoi(year);
  if (full_year >= 1970 && full_year <= 2069) {
    std::string_view long_day;
    for (std::size_t i = 0; i < 7; ++i) {
      if (short_days[i] == day_name) long_day = long_days[i];
    }
    const std::string rfc850 = std::string(long_day) + ", " + day + "-" + month + "-" + year.substr(2) + " " + clock + " GMT";
    FUZZ_CHECK(tarnwick::http::parse_http_date(rfc850) == seconds);
  }
}

void check_date(std::string_view text) {
  const auto seconds = tarnwick::http::parse_http_date(text);
  if (!seconds) return;
  FUZZ_CHECK(*seconds >= first_second && *seconds <= last_second + 1);  // a leap second rolls over
  if (*seconds > last_second) return;
  check_time(*seconds);
  std::string_view trimmed = text;
  while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\t')) trimmed.remove_prefix(1);
  while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\t')) trimmed.remove_suffix(1);
  if (trimmed.size() == 29 && trimmed[3] == ',' && trimmed.substr(23, 2) != "60") {
    FUZZ_CHECK(tarnwick::http::format_http_date(*seconds).substr(3) == trimmed.substr(3));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  const std::uint8_t control = input.byte();
  const std::uint64_t number = input.number(8);
  const std::string_view header = input.rest();

  // Small files most of the time, so that ranges land inside them.
  const std::uint64_t file_size = (control & 1) != 0 ? number : number % 1024;
  check_range(header, file_size);

  check_date(header);
  const std::int64_t span = last_second - first_second + 1;
  check_time(first_second + static_cast<std::int64_t>(number % static_cast<std::uint64_t>(span)));
  return 0;
}
