// libFuzzer target for reading the refresh cookie and the bearer token.
// Input: a control byte, a token line, then a Cookie header value.
// Properties:
//   - a value read from any Cookie header lies inside that header, is
//     preceded there by "tarnwick_refresh=", and holds no ";";
//   - only the first Cookie header counts;
//   - the cookie the service sets (refresh_cookie), echoed back the way a
//     browser does (its first "name=value" pair) after other cookies, reads
//     back as the token whenever the token is a plain cookie value;
//   - "Bearer <token>" reads back as the (non-empty) token; "bearer" does not.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include <boost/beast/http/fields.hpp>

#include "auth/refresh_cookie.hpp"
#include "fuzz_support.hpp"

namespace {

namespace http = boost::beast::http;
using tarnwick::auth::refresh_cookie_name;

bool is_header_text(std::string_view text) {
  for (const char c : text) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

bool is_plain(std::string_view text) {
  for (const char c : text) {
    if (c < 0x21 || c > 0x7E || c == ';') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  const std::uint8_t control = input.byte();
  const std::string_view token = input.field();
  const std::string_view header = input.rest();

  try {
    http::fields fields;
    fields.insert(http::field::cookie, header);
    if ((control & 1) != 0) fields.insert(http::field::cookie, std::string(refresh_cookie_name) + "=second");
    const auto value = tarnwick::auth::cookie_value(fields);
    const std::string_view stored = fields.begin()->value();
    if (value) {
      FUZZ_CHECK(value->data() >= stored.data() && value->data() + value->size() <= stored.data() + stored.size());
      const std::size_t at = static_cast<std::size_t>(value->data() - stored.data());
      FUZZ_CHECK(at >= refresh_cookie_name.size() + 1);
      FUZZ_CHECK(stored.substr(at - refresh_cookie_name.size() - 1, refresh_cookie_name.size() + 1) ==
                 std::string(refresh_cookie_name) + "=");
      FUZZ_CHECK(value->find(';') == std::string_view::npos);
    }

    if (is_plain(token)) {
      // What the browser stores from Set-Cookie and sends back.
      const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
      const std::string set_cookie =
          tarnwick::auth::refresh_cookie(token, now + std::chrono::seconds(control), (control & 2) != 0, now);
      FUZZ_CHECK(set_cookie.starts_with(std::string(refresh_cookie_name) + "=" + std::string(token) + "; "));
      const std::string echoed = set_cookie.substr(0, set_cookie.find(';'));
      // Other cookies first, unless one of them already is the refresh cookie.
      std::string others;
      if (!value && is_header_text(header)) others = std::string(header) + "; ";
      http::fields back;
      back.insert(http::field::cookie, others + echoed + ((control & 4) != 0 ? "; theme=dark" : ""));
      const auto read = tarnwick::auth::cookie_value(back);
      FUZZ_CHECK(read && *read == token);

      // Header values lose trailing blanks on the wire, so "Bearer " never
      // arrives with an empty token.
      if (token.empty()) return 0;
      http::fields bearer;
      bearer.insert(http::field::authorization, "Bearer " + std::string(token));
      const auto bearer_read = tarnwick::auth::bearer_token(bearer);
      FUZZ_CHECK(bearer_read && *bearer_read == token);
      http::fields basic;
      basic.insert(http::field::authorization, "bearer " + std::string(token));
      FUZZ_CHECK(!tarnwick::auth::bearer_token(basic));
    }
  } catch (const std::exception&) {
    // Beast refuses some header values outright; nothing to check then.
  }
  return 0;
}
