// The {"code","data","msg"} envelope.
#include <gtest/gtest.h>

#include "api/envelope.hpp"
#include "host/json/sorted.hpp"

namespace tarnwick {
namespace {

// Compares whole envelopes byte for byte, so key order, spacing and escaping all count, then
// checks the HTTP response built from one. What ok() is given goes into data as JSON text: "true"
// comes out as a boolean, not a quoted string.
TEST(Envelope, SerialisesCompactlyInKeyOrder) {
  EXPECT_EQ(api::Envelope::ok().to_json(), R"({"code":0,"data":null,"msg":""})");
  EXPECT_EQ(api::Envelope::ok("true").to_json(), R"({"code":0,"data":true,"msg":""})");
  EXPECT_EQ(api::Envelope::ok(R"({"list":[],"total":0})").to_json(),
            R"({"code":0,"data":{"list":[],"total":0},"msg":""})");
  EXPECT_EQ(api::Envelope::failure(404, "应用不存在").to_json(), R"({"code":404,"data":null,"msg":"应用不存在"})");
  EXPECT_EQ(api::Envelope::failure(500, database_error_text).to_json(), R"({"code":500,"data":null,"msg":"数据库错误"})");
  // Messages are escaped, so the envelope stays JSON whatever the text.
  const std::string escaped = api::Envelope::failure(-1, "say \"hi\"\n\\").to_json();
  EXPECT_EQ(escaped, R"({"code":-1,"data":null,"msg":"say \"hi\"\n\\"})");
  // The keys code, data, msg already stand in sorted order, so sorting has to give back the same
  // bytes.
  EXPECT_EQ(json::sorted_json(escaped).value(), escaped);
}

TEST(Envelope, AnswersStatus200AsJson) {
  const http::Response response = envelope_response(api::Envelope::failure(401, "未登录"));
  EXPECT_EQ(response.result(), http::bhttp::status::ok);
  EXPECT_EQ(response[http::bhttp::field::content_type], "application/json");
  EXPECT_EQ(response.body(), R"({"code":401,"data":null,"msg":"未登录"})");
  // The length counts bytes, not characters: each of the three characters in msg takes three in
  // UTF-8.
  EXPECT_EQ(response[http::bhttp::field::content_length], std::to_string(response.body().size()));
}

}  // namespace
}  // namespace tarnwick
