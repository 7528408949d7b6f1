#pragma once
// The auth routes: their rows, each with what the API description says of
// it, and the schemas those descriptions name.

#include <span>
#include <vector>

#include "api/failure.hpp"
#include "api/routes.hpp"
#include "auth/failures.hpp"
#include "auth/session_config.hpp"

namespace tarnwick::auth {

std::vector<api::Route> routes(const SessionConfig& config);
std::span<const api::NamedSchema> schemas();

// How identifying the caller by its bearer token can fail (identity.cpp), for
// the API description of every route that takes a caller.
inline constexpr api::FailureCase caller_failures[] = {
    {failures::token_unknown, "a bearer token was sent but is not on record (unknown, revoked or rotated away)"},
    {failures::token_invalid, "the token row's expiry or user id is unreadable"},
    {failures::token_expired, "the bearer token has expired"},
    {api::failures::database_error, "the token lookup failed in the database"},
};

}  // namespace tarnwick::auth
