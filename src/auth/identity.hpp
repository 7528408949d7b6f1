#pragma once
// Who is calling: the single place where the service decides identity, from
// the bearer access token of the request. Every call looks the token up; no
// cache, so revocation takes effect on the next request.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>

#include "api/context.hpp"
#include "api/envelope.hpp"

namespace tarnwick::auth {

// Only the administrator signs in: the token lookup finds this user's tokens
// and no others.
inline constexpr std::int64_t admin_user_id = 1;

// nullopt: no usable bearer token (anonymous). An error is a finished answer
// that the handler returns unchanged. A companion read, when given, goes to
// the database with the token lookup, in one round trip, and is run only
// when there is a token to look up.
boost::asio::awaitable<std::expected<std::optional<std::int64_t>, api::Envelope>> optional_user_id(
    const std::shared_ptr<pg::Pool>& pool, const boost::beast::http::fields& headers,
    api::CompanionRead* companion = nullptr);

// As optional_user_id, with "no token" itself refused (401 "未登录").
boost::asio::awaitable<std::expected<std::int64_t, api::Envelope>> authenticated_user_id(
    const std::shared_ptr<pg::Pool>& pool, const boost::beast::http::fields& headers);

}  // namespace tarnwick::auth
