#pragma once
// The refresh token travels only in an HttpOnly cookie; the access token only
// in the Authorization header. These read and write those two carriers.

#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/fields.hpp>

#include "auth/tokens.hpp"
#include "host/pg/types.hpp"

namespace tarnwick::auth {

inline constexpr std::string_view refresh_cookie_name = "tarnwick_refresh";

// Set-Cookie value that stores `token` until `refresh_expiry`: Max-Age is the
// whole seconds from `now` to the expiry, truncated, never negative.
std::string refresh_cookie(std::string_view token, pg::Timestamp refresh_expiry, bool secure,
                           pg::Timestamp now = utc_now());

// Set-Cookie value that deletes the refresh cookie.
std::string clear_refresh_cookie(bool secure);

// The refresh cookie's value from the first Cookie header, borrowed from
// `headers`. The value is returned as sent (possibly empty, possibly with "=").
std::optional<std::string_view> cookie_value(const boost::beast::http::fields& headers);

// The token of a "Bearer " Authorization header (the first one only), borrowed
// from `headers`; nullopt when there is no usable bearer header. The token is
// not trimmed and may be empty.
std::optional<std::string_view> bearer_token(const boost::beast::http::fields& headers);

}  // namespace tarnwick::auth
