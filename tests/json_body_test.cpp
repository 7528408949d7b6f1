// The JSON body reader's plain-text answers and the typed sign-in body,
// driven through hand-built request contexts.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/json/body_keys.hpp"
#include "api/json_body.hpp"
#include "auth/login_body.hpp"

namespace tarnwick::http {
namespace {

// Checks how a request body becomes either a parsed value or a finished plain-text refusal,
// without a server or a socket. context() builds a request as it stands after its body was read,
// including a failed read, and the tests hand it to the general JSON reader or to the sign-in
// reader built for two fields. Refusals come back as complete responses, which expect_plain
// compares field by field. The exact wording, line and column are part of what is checked, so a
// change to any message must be made here too.
class JsonBodyTest : public ::testing::Test {
 protected:
  // A content type of nullopt leaves the header out altogether, which is a different case from an
  // empty one. The error arguments stand for a body that could not be read completely.
  static ReadRequest context(std::optional<std::string> content_type, std::string body,
                             BodyError error = BodyError::none, std::string error_text = {}) {
    // 11 is Beast's way of writing HTTP/1.1, and 10 further down is HTTP/1.0.
    ReadRequest read{Request{bhttp::verb::post, "/admin-api/admin/app/create", 11}, error, std::move(error_text)};
    if (content_type) read.request.set(bhttp::field::content_type, *content_type);
    read.request.body() = std::move(body);
    return read;
  }

  // Content-Length is compared with the body's size in bytes, so a response whose text was changed
  // after its length was set would fail.
  static void expect_plain(const Response& response, bhttp::status status, const std::string& body) {
    EXPECT_EQ(response.result(), status);
    EXPECT_EQ(response[bhttp::field::content_type], "text/plain; charset=utf-8");
    EXPECT_EQ(response.body(), body);
    EXPECT_EQ(response[bhttp::field::content_length], std::to_string(body.size()));
  }

};

TEST_F(JsonBodyTest, AcceptsJsonMediaTypes) {
  // Letter case, parameters after the semicolon and surrounding blanks make no difference, and an
  // application subtype ending in +json is accepted as well.
  for (const char* type : {"application/json", "application/json; charset=utf-8", "Application/JSON",
                           "application/vnd.api+json", "application/problem+JSON;charset=UTF-8",
                           " application/json "}) {
    EXPECT_TRUE(api::is_json_content_type(type)) << type;
  }
  // Near misses: application/jsonx and application/json-patch only begin like the accepted type,
  // application/+json has nothing before its suffix, and a blank inside the type is not trimmed
  // away.
  for (const char* type : {"", "text/plain", "text/json", "application/jsonx", "application/json-patch",
                           "application/x-www-form-urlencoded", "application/+json", "application/ json",
                           "json", "multipart/form-data; boundary=x"}) {
    EXPECT_FALSE(api::is_json_content_type(type)) << type;
  }
}

TEST_F(JsonBodyTest, ParsesAWellFormedBody) {
  auto ctx = context("application/json", R"({"name":"x","id":7})");
  const auto body = api::read_json_body(ctx);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(json::text_key(*body, "name"), "x");
  EXPECT_EQ(json::integer_key(*body, "id"), 7);
}

// The first four members describe the request handed to context(), the last two the answer
// expected for it.
struct Rejection {
  std::optional<std::string> content_type;
  std::string body;
  BodyError error;
  std::string error_text;
  bhttp::status status;
  std::string answer;
};

TEST_F(JsonBodyTest, RejectsInPlainTextInAFixedOrder) {
  const std::string unsupported = "Expected request with `Content-Type: application/json`";
  // The column is that of the last character read: a lone "{" ends at column 1, and an empty body
  // at column 0. When several things are wrong the first check decides, so text/plain with an
  // oversized body is answered 415 and not 413.
  const std::vector<Rejection> cases = {
      {"application/json", "{", BodyError::none, "", bhttp::status::bad_request,
       "Failed to parse the request body as JSON: EOF while parsing an object at line 1 column 1"},
      {"application/json", "", BodyError::none, "", bhttp::status::bad_request,
       "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"},
      {"text/plain", R"({"a":1})", BodyError::none, "", bhttp::status::unsupported_media_type, unsupported},
      {std::nullopt, R"({"a":1})", BodyError::none, "", bhttp::status::unsupported_media_type, unsupported},
      // The content type is checked before the body's size and its syntax.
      {"text/plain", "{", BodyError::too_large, "", bhttp::status::unsupported_media_type, unsupported},
      {"application/json", "", BodyError::too_large, "", bhttp::status::payload_too_large,
       "Failed to buffer the request body: length limit exceeded"},
      {"application/json", "", BodyError::other, "connection reset by peer", bhttp::status::bad_request,
       "Failed to buffer the request body: connection reset by peer"},
  };
  for (const Rejection& c : cases) {
    SCOPED_TRACE(c.content_type.value_or("(none)") + " " + c.body);
    auto ctx = context(c.content_type, c.body, c.error, c.error_text);
    const auto body = api::read_json_body(ctx);
    ASSERT_FALSE(body.has_value());
    expect_plain(body.error(), c.status, c.answer);
  }
}

// context() builds HTTP/1.1 requests, so the version is lowered to 1.0 here; a refusal that used a
// fixed version would not match.
TEST_F(JsonBodyTest, AnswersInTheRequestsHttpVersion) {
  auto ctx = context("text/plain", "{}");
  ctx.request.version(10);
  EXPECT_EQ(api::read_json_body(ctx).error().version(), 10u);
}

TEST_F(JsonBodyTest, ReadsTheSignInBody) {
  auto ctx = context("application/json", R"({"password":"p w","extra":[1],"user\u006eame":"admin"})");
  const auto login = auth::LoginReq::read(ctx);
  ASSERT_TRUE(login.has_value());
  EXPECT_EQ(login->username, "admin");
  EXPECT_EQ(login->password, "p w");
}

struct LoginCase {
  std::string body;
  bhttp::status status;
  std::string description;
};

TEST_F(JsonBodyTest, RejectsASignInBodyOfTheWrongShape) {
  const std::string prefix = "Failed to deserialize the JSON body into the target type: ";
  // Columns count from 1. A missing field is reported at the closing brace: {"username":"admin"}
  // has 20 characters, hence column 20. A member of the wrong type is reported one past its value:
  // the 5 stands in column 28 and is reported at 29. A repeated key is reported one past the key,
  // at 27, and a document that is no object at its last character, such as 7 for "admin" with its
  // quotes.
  const std::vector<LoginCase> cases = {
      {R"({"username":"admin"})", bhttp::status::unprocessable_entity,
       prefix + "missing field `password` at line 1 column 20"},
      {R"({"password":"x"})", bhttp::status::unprocessable_entity, prefix + "missing field `username` at line 1 column 16"},
      {R"({"username":"a","password":5})", bhttp::status::unprocessable_entity,
       prefix + "invalid type: integer `5`, expected a string at line 1 column 29"},
      {R"({"username":null,"password":"x"})", bhttp::status::unprocessable_entity,
       prefix + "invalid type: null, expected a string at line 1 column 17"},
      {R"({"username":["a"],"password":"x"})", bhttp::status::unprocessable_entity,
       prefix + "invalid type: sequence, expected a string at line 1 column 18"},
      {R"({"username":"a","username":"b","password":"c"})", bhttp::status::unprocessable_entity,
       prefix + "duplicate field `username` at line 1 column 27"},
      {R"(["admin","secret"])", bhttp::status::unprocessable_entity,
       prefix + "invalid type: sequence, expected struct LoginReq at line 1 column 18"},
      {R"("admin")", bhttp::status::unprocessable_entity,
       prefix + "invalid type: string \"admin\", expected struct LoginReq at line 1 column 7"},
      // Syntax comes first: not JSON at all is a 400, not a 422.
      {R"({"username":"admin")", bhttp::status::bad_request,
       "Failed to parse the request body as JSON: EOF while parsing an object at line 1 column 19"},
  };
  for (const LoginCase& c : cases) {
    SCOPED_TRACE(c.body);
    auto ctx = context("application/json", c.body);
    // Syntax errors and wrong shapes both come back through the same error response, so one check
    // covers the 400 and the 422 cases.
    const auto login = auth::LoginReq::read(ctx);
    ASSERT_FALSE(login.has_value());
    expect_plain(login.error(), c.status, c.description);
  }
}

TEST(HttpResponses, EmptyAnswersAnnounceALengthOnlyWhereAllowed) {
  const Response not_found = empty_response(bhttp::status::not_found);
  EXPECT_EQ(not_found[bhttp::field::content_length], "0");
  EXPECT_TRUE(not_found.body().empty());
  // HTTP responses with status 204 carry no Content-Length, and a 304 with length 0 would misstate
  // the size of the resource, so the header must be absent and not merely "0".
  for (const auto status : {bhttp::status::no_content, bhttp::status::not_modified}) {
    const Response response = empty_response(status, 10);
    EXPECT_EQ(response.count(bhttp::field::content_length), 0u);
    EXPECT_EQ(response.version(), 10u);
  }
}

}  // namespace
}  // namespace tarnwick::http
