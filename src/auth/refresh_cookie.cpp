/*
 * Builds the Set-Cookie values for the refresh token and pulls the refresh and bearer tokens out
 * of request headers. Both builders share the same name and attribute constants, so the clearing
 * cookie matches the one it must replace. Both readers take the first header of their kind and
 * reject it whole if it holds an unexpected byte.
 */
#include "auth/refresh_cookie.hpp"

#include <algorithm>
#include <chrono>

#include "host/trim.hpp"

namespace tarnwick::auth {
namespace {

namespace http = boost::beast::http;

constexpr std::string_view cookie_attributes = "; Path=/; Max-Age=";
constexpr std::string_view cookie_flags = "; HttpOnly; SameSite=Strict";
constexpr std::string_view secure_flag = "; Secure";
constexpr std::string_view bearer_prefix = "Bearer ";

// Beast looks fields up by name in a tree; walking the list instead makes
// "first in arrival order" explicit.
std::optional<std::string_view> first_header(const http::fields& headers, http::field name) {
  for (const auto& field : headers) {
    if (field.name() == name) return std::string_view(field.value().data(), field.value().size());
  }
  return std::nullopt;
}

// Header values we interpret must be visible ASCII or tab.
bool visible_ascii_or_tab(std::string_view text) {
  // Bytes above 0x7F fail whether char is signed (negative, so below 0x20) or unsigned (above
  // 0x7E).
  return std::all_of(text.begin(), text.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

}  // namespace

std::string refresh_cookie(std::string_view token, pg::Timestamp refresh_expiry, bool secure, pg::Timestamp now) {
  // With 90.9 seconds left this gives 90; an expiry already past gives zero or less, and the max
  // below turns a negative into 0.
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(refresh_expiry - now).count();
  std::string cookie;
  // The fixed parts take 53 characters with Secure, so 64 leaves 11 for the Max-Age digits.
  cookie.reserve(refresh_cookie_name.size() + 1 + token.size() + 64);
  cookie.append(refresh_cookie_name).append("=").append(token);
  cookie.append(cookie_attributes).append(std::to_string(std::max<decltype(left)>(left, 0)));
  cookie.append(cookie_flags);
  if (secure) cookie.append(secure_flag);
  return cookie;
}

std::string clear_refresh_cookie(bool secure) {
  std::string cookie;
  // Max-Age=0 makes the browser drop the cookie at once; Path must equal the one it was set with,
  // or the old cookie stays.
  cookie.append(refresh_cookie_name).append("=").append(cookie_attributes).append("0").append(cookie_flags);
  if (secure) cookie.append(secure_flag);
  return cookie;
}

std::optional<std::string_view> cookie_value(const boost::beast::http::fields& headers) {
  const auto header = first_header(headers, http::field::cookie);
  if (!header || !visible_ascii_or_tab(*header)) return std::nullopt;

  std::string_view rest = *header;
  for (;;) {
    const auto end = rest.find(';');
    // For the last piece end is npos, and substr then takes all that remains.
    const std::string_view piece = trim::blanks(rest.substr(0, end));
    const auto equals = piece.find('=');
    // Exact name: "tarnwick_refresh =x" names a different cookie.
    if (equals != std::string_view::npos && piece.substr(0, equals) == refresh_cookie_name) {
      // Splitting at the first "=" keeps later ones: "a=1; tarnwick_refresh=x=y" yields "x=y".
      return piece.substr(equals + 1);
    }
    if (end == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(end + 1);
  }
}

std::optional<std::string_view> bearer_token(const boost::beast::http::fields& headers) {
  const auto header = first_header(headers, http::field::authorization);
  if (!header || !visible_ascii_or_tab(*header)) return std::nullopt;
  // The scheme is compared case-sensitively: "bearer x" is not a bearer token.
  if (header->size() < bearer_prefix.size() || !header->starts_with(bearer_prefix)) return std::nullopt;
  return header->substr(bearer_prefix.size());
}

}  // namespace tarnwick::auth
