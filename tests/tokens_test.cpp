/*
 * Checks how tokens and row ids are generated, how expiry times and the refresh cookie are
 * written, and how cookie and bearer values are read back out of request headers. The generator
 * tests draw 64 samples each and look at shape and uniqueness. The cookie writer takes the current
 * time as an argument, so its output can be compared exactly, with one test left for the default
 * clock. The header tests build their Boost.Beast fields through with_headers() and run through
 * tables of accepted and refused texts.
 */
#include "auth/refresh_cookie.hpp"
#include "auth/tokens.hpp"
#include "api/row_ids.hpp"

#include <chrono>
#include <set>
#include <string>

#include <boost/beast/http/fields.hpp>
#include <gtest/gtest.h>

namespace tarnwick::auth {
namespace {

using namespace std::chrono;
namespace http = boost::beast::http;

// Narrower than std::isxdigit, which also accepts A to F.
bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The version nibble and the variant nibble, given their positions in the text.
void expect_version_4(const std::string& text, std::size_t version_at, std::size_t variant_at) {
  EXPECT_EQ(text[version_at], '4') << text;
  // The top two bits of the variant nibble are 10, which leaves 8, 9, a and b.
  EXPECT_NE(std::string_view("89ab").find(text[variant_at]), std::string_view::npos) << text;
}

TEST(Tokens, TokenIs32LowerHexOfAVersion4Uuid) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const auto token = new_token();
    ASSERT_TRUE(token.has_value()) << token.error();
    // The length is asserted before fixed positions are read below.
    ASSERT_EQ(token->size(), 32u);
    for (const char c : *token) ASSERT_TRUE(is_lower_hex(c)) << *token;
    // Without hyphens the version follows 8 + 4 digits, at 12, and the variant comes four digits
    // later, at 16.
    expect_version_4(*token, 12, 16);
    seen.insert(*token);
  }
  // A version 4 UUID has 122 random bits, so a repeat among 64 points to a broken generator and
  // not to chance.
  EXPECT_EQ(seen.size(), 64u);
}

TEST(Tokens, UuidIsCanonicalHyphenatedLowercase) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const auto uuid = api::new_uuid();
    ASSERT_TRUE(uuid.has_value()) << uuid.error();
    ASSERT_EQ(uuid->size(), 36u);
    for (std::size_t at = 0; at < uuid->size(); ++at) {
      // The groups are 8, 4, 4, 4 and 12 digits long, which puts the hyphens at these places.
      if (at == 8 || at == 13 || at == 18 || at == 23) {
        ASSERT_EQ((*uuid)[at], '-') << *uuid;
      } else {
        ASSERT_TRUE(is_lower_hex((*uuid)[at])) << *uuid;
      }
    }
    // Two hyphens precede the version, so 12 becomes 14; three precede the variant, so 16 becomes
    // 19.
    expect_version_4(*uuid, 14, 19);
    seen.insert(*uuid);
  }
  EXPECT_EQ(seen.size(), 64u);
}

// The fraction has no digits, three or six, whichever is the shortest that loses nothing: 120 ms
// gives ".120" and not ".12", while 100 us needs all six digits, ".000100".
TEST(Tokens, ExpiresTimeShowsTheShortestExactFraction) {
  const pg::Timestamp base = sys_days{2024y / March / 5} + 7h + 8min + 9s;
  struct Case {
    pg::Timestamp time;
    const char* text;
  };
  // The last row lies before 1970: the seconds must be rounded down, not toward zero, so that -1
  // ms becomes .999 of the previous second.
  const Case cases[] = {
      {base, "2024-03-05T07:08:09"},
      {base + 120ms, "2024-03-05T07:08:09.120"},
      {base + 1ms, "2024-03-05T07:08:09.001"},
      {base + 123456us, "2024-03-05T07:08:09.123456"},
      {base + 100us, "2024-03-05T07:08:09.000100"},
      {base + 999999us, "2024-03-05T07:08:09.999999"},
      {pg::Timestamp{sys_days{1999y / December / 31} + 23h + 59min + 59s}, "1999-12-31T23:59:59"},
      {pg::Timestamp{}, "1970-01-01T00:00:00"},
      {pg::Timestamp{} - 1ms, "1969-12-31T23:59:59.999"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_expires_time(c.time), c.text);
}

TEST(Tokens, UtcNowIsTheWallClock) {
  // Rounded down because the clock may tick finer than a microsecond: an unrounded reading could
  // exceed a timestamp in whole microseconds taken just after it.
  const auto before = floor<microseconds>(system_clock::now());
  const pg::Timestamp now = utc_now();
  const auto after = system_clock::now();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

// Passing `now` makes the text exact: 30 days are 30 * 86400 = 2592000 seconds. The flag adds or
// drops nothing but the final Secure attribute.
TEST(RefreshCookie, ExactTextWithAndWithoutSecure) {
  const pg::Timestamp now = sys_days{2024y / March / 5} + 12h;
  const std::string token = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(refresh_cookie(token, now + 30 * 24h, true, now),
            "tarnwick_refresh=0123456789abcdef0123456789abcdef; Path=/; Max-Age=2592000; HttpOnly; "
            "SameSite=Strict; Secure");
  EXPECT_EQ(refresh_cookie(token, now + 30 * 24h, false, now),
            "tarnwick_refresh=0123456789abcdef0123456789abcdef; Path=/; Max-Age=2592000; HttpOnly; "
            "SameSite=Strict");
  // Max-Age=0 makes the browser delete the cookie. The name and Path must equal those of the
  // cookie being cleared, since browsers tell cookies apart by them.
  EXPECT_EQ(clear_refresh_cookie(true), "tarnwick_refresh=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict; Secure");
  EXPECT_EQ(clear_refresh_cookie(false), "tarnwick_refresh=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
}

// Part seconds are cut off: one microsecond less than 30 days gives 2591999, and 999 ms gives 0.
// An expiry already past is held at 0 and gives no negative number.
TEST(RefreshCookie, MaxAgeIsWholeSecondsLeftNeverNegative) {
  const pg::Timestamp now = sys_days{2024y / March / 5} + 12h;
  const pg::Timestamp thirty_days = now + 30 * 24h;
  struct Case {
    pg::Timestamp now;
    pg::Timestamp expiry;
    const char* max_age;
  };
  const Case cases[] = {
      {now + 1us, thirty_days, "Max-Age=2591999;"},  // built a moment after issue
      {now, now + 1500ms, "Max-Age=1;"},
      {now, now + 999ms, "Max-Age=0;"},
      {now, now - 500ms, "Max-Age=0;"},
      {now, now - 10s, "Max-Age=0;"},
  };
  for (const Case& c : cases) {
    // The semicolon in the sought text marks the end of the number; without it "Max-Age=1" would
    // also match 1500.
    EXPECT_NE(refresh_cookie("t", c.expiry, false, c.now).find(c.max_age), std::string::npos) << c.max_age;
  }
}

TEST(RefreshCookie, DefaultNowIsTheCurrentTime) {
  const std::string cookie = refresh_cookie("t", utc_now() + 3600s, false);
  // The expiry and the default `now` are separate clock readings. If the default is read later,
  // slightly less than an hour is left and rounds down to 3599.
  const bool near_an_hour = cookie.find("Max-Age=3599;") != std::string::npos ||
                            cookie.find("Max-Age=3600;") != std::string::npos;
  EXPECT_TRUE(near_an_hour) << cookie;
}

// insert() adds a further header of the same name, where set() would replace the earlier one; the
// tests with two headers depend on that. An empty list leaves only Host.
http::fields with_headers(http::field name, std::initializer_list<std::string_view> values) {
  http::fields headers;
  headers.insert(http::field::host, "example");
  for (const auto value : values) headers.insert(name, value);
  return headers;
}

// The header is split at semicolons, blanks around each piece are dropped, and the first = ends
// the name, so "abc=def" is a whole value. The name must match exactly, case included, and a space
// before the = spoils it. Quotes and percent escapes stay as they are. A cookie with an empty
// value is found as "", which differs from no cookie at all.
TEST(CookieValue, FindsTheRefreshCookieInTheFirstCookieHeader) {
  struct Case {
    std::initializer_list<std::string_view> headers;
    std::optional<std::string_view> value;
  };
  const Case cases[] = {
      {{"a=1; tarnwick_refresh=abc=def ; b=2"}, "abc=def"},
      {{"tarnwick_refresh="}, ""},
      {{"tarnwick_refresh=abc"}, "abc"},
      {{"  tarnwick_refresh=abc  "}, "abc"},
      {{"a=1;tarnwick_refresh=abc;"}, "abc"},
      {{"\ttarnwick_refresh=abc\t;x"}, "abc"},
      {{"tarnwick_refresh=\"quoted%20\""}, "\"quoted%20\""},
      {{"tarnwick_refresh=first; tarnwick_refresh=second"}, "first"},
      {{"xtarnwick_refresh=abc"}, std::nullopt},
      {{"tarnwick_refresh =abc"}, std::nullopt},
      {{"Tarnwick_refresh=abc"}, std::nullopt},
      {{"tarnwick_refresh; a=1"}, std::nullopt},
      {{"a=1; b=2"}, std::nullopt},
      {{""}, std::nullopt},
      {{}, std::nullopt},
      // Only the first Cookie header counts.
      {{"a=1", "tarnwick_refresh=abc"}, std::nullopt},
      {{"tarnwick_refresh=one", "tarnwick_refresh=two"}, "one"},
      // Any byte outside visible ASCII and tab disqualifies the header.
      {{"tarnwick_refresh=abc; n=\xc3\xa9"}, std::nullopt},
      {{"tarnwick_refresh=abc; n=\x7f"}, std::nullopt},
  };
  for (const Case& c : cases) {
    const http::fields headers = with_headers(http::field::cookie, c.headers);
    // The first element of an empty list must not be read, hence the placeholder.
    const auto first = c.headers.size() ? *c.headers.begin() : std::string_view("(none)");
    EXPECT_EQ(cookie_value(headers), c.value) << first;
  }
}

TEST(CookieValue, ValueIsBorrowedFromTheHeaders) {
  const http::fields headers = with_headers(http::field::cookie, {"tarnwick_refresh=abc"});
  const auto value = cookie_value(headers);
  ASSERT_TRUE(value);
  const auto header = headers[http::field::cookie];
  // The view must lie within the stored header text, so a caller has to keep the headers alive
  // while using it.
  EXPECT_GE(value->data(), header.data());
  EXPECT_LE(value->data() + value->size(), header.data() + header.size());
}

// The header must begin with exactly "Bearer ", seven bytes, and everything after them is the
// token: a second space therefore belongs to it. A byte that is neither visible ASCII, space nor
// tab refuses the header as a whole.
TEST(BearerToken, TakesTheRestOfTheFirstBearerAuthorizationHeader) {
  struct Case {
    std::initializer_list<std::string_view> headers;
    std::optional<std::string_view> token;
  };
  const Case cases[] = {
      {{"Bearer abc123"}, "abc123"},
      {{"Bearer  abc"}, " abc"},                // not trimmed
      // Header values lose surrounding white space when stored, so "Bearer "
      // arrives as "Bearer" and a trailing space never reaches the token.
      {{"Bearer "}, std::nullopt},
      {{"Bearer abc "}, "abc"},
      {{"Bearer a\tb"}, "a\tb"},                // tab is allowed
      {{"Bearer"}, std::nullopt},               // shorter than 7 bytes
      {{"bearer abc"}, std::nullopt},           // scheme is case-sensitive
      {{"BEARER abc"}, std::nullopt},
      {{"Bearer\tabc"}, std::nullopt},
      {{"Token abc"}, std::nullopt},
      {{"Basic dXNlcjpwYXNz"}, std::nullopt},
      {{"Bearer ab\xc3\xa9"}, std::nullopt},    // non-ASCII byte
      {{"Bearer ab\x01"}, std::nullopt},        // control byte
      {{}, std::nullopt},
      {{"Basic x", "Bearer abc"}, std::nullopt},  // only the first header counts
      {{"Bearer one", "Bearer two"}, "one"},
  };
  for (const Case& c : cases) {
    const http::fields headers = with_headers(http::field::authorization, c.headers);
    const auto first = c.headers.size() ? *c.headers.begin() : std::string_view("(none)");
    EXPECT_EQ(bearer_token(headers), c.token) << first;
  }
}

TEST(BearerToken, CookiesAreNeverConsulted) {
  http::fields headers;
  // The cookie's text spells out a bearer header, but only a real Authorization field counts.
  headers.insert(http::field::cookie, "Authorization=Bearer abc");
  EXPECT_EQ(bearer_token(headers), std::nullopt);
}

}  // namespace
}  // namespace tarnwick::auth
