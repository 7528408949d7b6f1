#pragma once
// The JSON bodies of the auth routes, key by key: the API description's
// request schemas are written from them, and a key that lands in a column of
// limited length is checked against it before the first statement
// (api::over_long_text).

#include "api/route_doc.hpp"
#include "api/schema_text.hpp"

namespace tarnwick::auth {

inline constexpr api::BodyField login_fields[] = {
    {"password", api::schema::text, true},
    {"username", api::schema::text, true},
};
inline constexpr api::BodyKind login_request{
    "LoginRequest",
    "Both keys are required strings; a missing key, a non-string value or a non-object body is "
    "answered 422 in plain text. Other keys are ignored.",
    login_fields,
    {},
    false};

inline constexpr api::BodyKind request_bodies[] = {login_request};

}  // namespace tarnwick::auth
