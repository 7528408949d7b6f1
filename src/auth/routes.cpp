/*
 * Builds the auth routes and the JSON schemas their descriptions refer to. In routes() each row
 * ties a handler to a method, a path, the session configuration and a description; schemas()
 * supplies the answer shapes TokenAnswer and UserInfo. The two are linked only by text: a
 * data_schema name has to match an entry of schemas(), and LoginRequest has to match the body kind
 * in requests.hpp. The failure lists and the header text are namespace-scope constants, so a view
 * of them stays valid for the life of the program.
 */
#include "auth/routes.hpp"

#include "api/failure.hpp"
#include "auth/failures.hpp"
#include "auth/handlers.hpp"

namespace tarnwick::auth {

namespace {

// Every session answer (sign-in, renewal, sign-out) carries the refresh
// cookie and is never cached.
constexpr std::string_view session_answer_headers = R"json({
      "Set-Cookie": {
        "description": "The refresh cookie: `tarnwick_refresh=<token>; Path=/; Max-Age=<seconds>; HttpOnly; SameSite=Strict` (plus `; Secure` when AUTH_COOKIE_SECURE is on), or the same with an empty value and Max-Age=0 to clear it.",
        "schema": {
          "type": "string"
        }
      },
      "Cache-Control": {
        "description": "Always no-store.",
        "schema": {
          "const": "no-store"
        }
      }
    })json";

using api::FailureCase;

// The login cases a client sees as envelopes. The 422 for a malformed body is not among them: it
// is plain text, and the LoginRequest description states it.
constexpr FailureCase login_failures[] = {
    {failures::login_blocked,
     "sign-in from this address is blocked after repeated failures; N is the whole seconds left, at "
     "least 1"},
    {failures::wrong_credentials,
     "wrong user name or password"},
    {failures::token_creation_failed,
     "the token pair could not be issued"},
};

// One failure may fill several rows, each with its own condition: database_error stands both for a
// failed lookup and for a transaction that could not start. The rows run roughly along a rotation,
// from reading the cookie through the lookup, the expiry and the row's ids to the statements and
// the commit.
constexpr FailureCase refresh_token_failures[] = {
    {failures::refresh_token_missing,
     "no refresh cookie"},
    {api::failures::database_error,
     "the refresh token lookup failed"},
    {failures::refresh_token_unknown,
     "no live refresh token with that value"},
    {failures::refresh_token_expired,
     "the refresh token has expired (the cookie is cleared and the session ended)"},
    {failures::refresh_row_unreadable,
     "the refresh row's id or user id is unreadable"},
    {api::failures::database_error,
     "the transaction could not be started"},
    {failures::refresh_failed,
     "a statement of the rotation or its commit failed"},
    {failures::refresh_token_spent,
     "the refresh token was rotated by a concurrent request"},
};

// These match the two early returns of user_info: a failed query, and a query that gives no row.
// Failures of the bearer token itself are listed in caller_failures in routes.hpp.
constexpr FailureCase user_info_failures[] = {
    {api::failures::database_error,
     "the profile query failed"},
    {failures::administrator_missing,
     "no live user row for the caller"},
};

}  // namespace

// The same config goes to all four rows. Only login and refresh-token, the two routes that answer
// with a new token pair, are wrapped in signs_in; logout and get-user-info are plain routes.
std::vector<api::Route> routes(const SessionConfig& config) {
  using api::route;
  using http::bhttp::verb;
  // Designated initializers must keep the declaration order of the members, and those left out
  // take their defaults, so a new key has to go in its declared place. In a security list each
  // object is one accepted combination and all keys inside it are needed together: refresh-token
  // takes only the cookie, while logout takes nothing (the empty object), the bearer token, the
  // cookie, or both.
  return {
      api::signs_in(route<&login>(verb::post, "/system/auth/login", config,
         {
          .tag = "auth",
          .summary = "Sign in as the administrator",
          .description = "Checks the credentials against the configured administrator account and issues an access token "
              "(in the body) and a refresh token (in the `tarnwick_refresh` cookie). Failures from one address "
              "are delayed (1, 2, 4 s after the 2nd, 3rd, 4th failure within 60 s) and then blocked for 900 s "
              "after the 5th; attempts during a block answer 429 and are not counted. The success answer sets "
              "the refresh cookie; all answers of this route are envelopes except the body rejections.",
          .failures = login_failures,
          .request_schema = "LoginRequest",
          .data_schema = "TokenAnswer",
          .answer_headers = session_answer_headers,
         })),
      api::signs_in(route<&refresh_token>(verb::post, "/system/auth/refresh-token", config,
         {
          .tag = "auth",
          .summary = "Exchange the refresh cookie for a new access token",
          .description = "Rotates the refresh token (each value can be used once; the session keeps the expiry it got at "
              "sign-in) and revokes the session's earlier access tokens. Success sets the new refresh cookie; "
              "an expired refresh token clears it. No body is read.",
          .failures = refresh_token_failures,
          .data_schema = "TokenAnswer",
          .answer_headers = session_answer_headers,
          .security = R"json([
            {
              "refreshCookie": []
            }
          ])json",
         })),
      route<&logout>(verb::post, "/system/auth/logout", config,
         {
          .tag = "auth",
          .summary = "End the session",
          .description = "Revokes the bearer token (if any) and the session named by it or by the refresh cookie, and "
              "clears the cookie. Both credentials are optional. No body is read.\n"
              "\n"
              "This route never fails: every answer is a success.",
          .data_schema = "True",
          .answer_headers = session_answer_headers,
          .security = R"json([
            {},
            {
              "bearer": []
            },
            {
              "refreshCookie": []
            },
            {
              "bearer": [],
              "refreshCookie": []
            }
          ])json",
         }),
      route<&user_info>(verb::get, "/system/auth/get-user-info", config,
         {
          .tag = "auth",
          .summary = "The signed-in user's profile",
          .failures = user_info_failures,
          .data_schema = "UserInfo",
         }),
  };
}

// These schemas describe what token_answer and user_info write. Both set additionalProperties to
// false and list every key as required, so adding, renaming or dropping a key in either writer
// needs the same change here. A UserInfo column without a value is still present, as null, which
// is why four of its keys allow that type.
std::span<const api::NamedSchema> schemas() {
  // The raw strings reach the reader unchanged, so the doubled backslash in the expiresTime
  // pattern is JSON escaping for a single one, which makes the dot literal. The pattern accepts
  // 2030-01-02T03:04:05 and 2030-01-02T03:04:05.250, but not a fraction of one or two digits.
  static constexpr api::NamedSchema list[] = {
      {"TokenAnswer", R"json({
          "type": "object",
          "description": "The session answer of sign-in and refresh. The refresh token travels only in the `tarnwick_refresh` cookie.",
          "properties": {
            "accessToken": {
              "type": "string",
              "pattern": "^[0-9a-f]{32}$",
              "description": "The new access token: 32 lowercase hexadecimal characters, to be sent as `Authorization: Bearer <token>`."
            },
            "expiresTime": {
              "type": "string",
              "pattern": "^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\\.([0-9]{3}|[0-9]{6}|[0-9]{9}))?$",
              "description": "The access token's expiry, UTC without zone; the fraction (3, 6 or 9 digits) only when it is not zero."
            },
            "userId": {
              "type": "integer",
              "format": "int64",
              "description": "The user the token belongs to (1, the administrator)."
            }
          },
          "required": [
            "accessToken",
            "expiresTime",
            "userId"
          ],
          "additionalProperties": false
        })json"},
      {"UserInfo", R"json({
          "type": "object",
          "description": "The signed-in user's profile.",
          "properties": {
            "avatar": {
              "type": [
                "string",
                "null"
              ]
            },
            "email": {
              "type": [
                "string",
                "null"
              ]
            },
            "id": {
              "type": "integer",
              "format": "int64",
              "description": "The caller's user id."
            },
            "mobile": {
              "type": [
                "string",
                "null"
              ]
            },
            "nickname": {
              "type": [
                "string",
                "null"
              ]
            },
            "username": {
              "type": "string",
              "description": "The configured administrator name (not a database column)."
            }
          },
          "required": [
            "avatar",
            "email",
            "id",
            "mobile",
            "nickname",
            "username"
          ],
          "additionalProperties": false
        })json"},
  };
  // The span only points at the array. The array has to be static, since a plain local would be
  // gone once the function returns.
  return list;
}

}  // namespace tarnwick::auth
