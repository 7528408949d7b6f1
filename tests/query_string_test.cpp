// Form-urlencoded decoding and typed query records.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/id_query.hpp"
#include "host/exchange.hpp"
#include "host/percent.hpp"
#include "host/query_string.hpp"

namespace tarnwick::http {
namespace {

// Escapes are decoded once, and a broken one stays as literal text while scanning resumes at the
// very next character. In "%%41" the first "%" is not followed by two hex digits, so it is kept
// and "%41" still becomes "A"; "%4%41" likewise gives "%4A". A plus that comes out of an escape
// must stay a plus, so "%2B12" is "+12" while "a+b" is "a b".
TEST(FormDecode, DecodesPlusAndEscapesAndKeepsBrokenEscapes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a+b", "a b"},
      {"%41%62", "Ab"},
      {"%2B12", "+12"},
      {"%e4%b8%AD", "中"},
      {"%25", "%"},
      {"%", "%"},
      {"100%", "100%"},
      {"%4", "%4"},
      {"%zz1", "%zz1"},
      {"%%41", "%A"},
      {"%4%41", "%4A"},
      {"a%20+b", "a  b"},
      {"", ""},
  };
  for (const auto& [raw, decoded] : cases) EXPECT_EQ(percent::form_decode(raw), decoded) << raw;
  // The explicit length 2 is needed because the literal would otherwise end at its NUL.
  // form_decode hands back raw bytes here, valid UTF-8 or not; form_decode_utf8 below refuses the
  // same "%ff".
  EXPECT_EQ(percent::form_decode("%ff%00"), std::string("\xff\0", 2));
  EXPECT_FALSE(form_decode_utf8("%ff").has_value());
  EXPECT_FALSE(form_decode_utf8("%ed%a0%80").has_value());  // an encoded surrogate
  EXPECT_EQ(form_decode_utf8("%c3%a9").value(), "é");
}

// A query record as handlers write them: fields in table order, the first
// failure answered for the whole record.
struct PageQuery {
  // In each field nullopt means the key was absent, which differs from a key given with an empty
  // value.
  std::optional<std::int64_t> page_no;
  std::optional<std::int64_t> page_size;
  std::optional<std::string> platform;
  std::optional<std::string> name;
  std::optional<std::string> category_id;
  std::optional<std::int32_t> category_type;
  std::optional<std::int32_t> type;

  // Comparing whole records means a field that was filled by mistake fails a case just as a wrong
  // value does.
  bool operator==(const PageQuery&) const = default;
};

// Braced initialisers run left to right, so the keys are read in the order written here and not in
// the order of the query. All of them are read before finish() runs, which then yields either the
// record or the rejection. Reordering the members changes which failure is answered.
std::expected<PageQuery, Response> read_page_query(const Request& request) {
  QueryFields fields(request.target());
  return fields.finish(PageQuery{.page_no = fields.int64("pageNo"),
                                 .page_size = fields.int64("pageSize"),
                                 .platform = fields.text("platform"),
                                 .name = fields.text("name"),
                                 .category_id = fields.text("categoryId"),
                                 .category_type = fields.int32("categoryType"),
                                 .type = fields.int32("type")},
                       request.version());
}

// The id the shared `IdQuery` reader takes from `target`, or its rejection's
// description.
std::expected<std::int64_t, std::string> id_of(const std::string& target) {
  const ReadRequest read{Request{bhttp::verb::delete_, target, 11}};
  auto query = api::IdQuery::read(read);
  if (query) return query->id;
  const std::string prefix = "Failed to deserialize query string: ";
  const std::string body = query.error().body();
  // rfind with position 0 matches only at the start. Checking this first keeps another kind of
  // error body from being cut at an arbitrary place, and lets substr() count on a body at least as
  // long as the prefix.
  if (body.rfind(prefix, 0) != 0) return std::unexpected("not a query rejection: " + body);
  return std::unexpected(body.substr(prefix.size()));
}

class QueryRecordTest : public ::testing::Test {
 protected:
  // The record owns its strings, so it can be returned although the request it was read from ends
  // with this call.
  std::expected<PageQuery, Response> read(const std::string& target) {
    const Request request{bhttp::verb::get, target, 11};
    return read_page_query(request);
  }
};

// The query is written without its "?", and members left out of the expected record are expected
// to be absent.
struct Accepted {
  std::string query;
  PageQuery expected;
};

TEST_F(QueryRecordTest, ReadsTypedFields) {
  // A sign has to arrive escaped: "%2B5" decodes to "+5", which parses as 5, while a bare plus
  // turns into a space, as in the text value " 12". The same decoding applies to keys, so
  // "page+No" is the key "page No" and fills nothing.
  const std::vector<Accepted> cases = {
      {"", {}},
      {"pageNo=2&pageSize=10", {.page_no = 2, .page_size = 10}},
      {"pageNo=-3&pageSize=0", {.page_no = -3, .page_size = 0}},
      {"pageNo=%2B5", {.page_no = 5}},
      {"pageNo=007", {.page_no = 7}},
      {"pageNo=9223372036854775807", {.page_no = INT64_MAX}},
      {"pageNo=-9223372036854775808", {.page_no = INT64_MIN}},
      {"type=2147483647&categoryType=-2147483648", {.category_type = INT32_MIN, .type = INT32_MAX}},
      {"categoryType=7", {.category_type = 7}},
      // Text: present and empty is the empty text; no "=" reads the same.
      {"platform=", {.platform = ""}},
      {"platform", {.platform = ""}},
      {"name=a+b%25_c", {.name = "a b%_c"}},
      {"name=%E4%B8%AD", {.name = "中"}},
      {"categoryId=+12", {.category_id = " 12"}},
      {"categoryId=abc", {.category_id = "abc"}},
      // Keys are decoded too; keys not in the record are ignored, repeated or not.
      {"p%61geNo=4", {.page_no = 4}},
      {"page+No=4&other=1&other=2&x", {}},
      {"&&pageNo=1&&", {.page_no = 1}},
      {"name=a=b", {.name = "a=b"}},
  };
  for (const Accepted& c : cases) {
    // The empty case leaves a target that ends in a bare "?", which must read as no fields at all.
    const auto query = read("/admin-api/admin/app/page?" + c.query);
    // The assertion has to come before the dereference below, and error() is evaluated only when
    // it fails.
    ASSERT_TRUE(query.has_value()) << c.query << ": " << query.error().body();
    EXPECT_EQ(*query, c.expected) << c.query;
  }
}

struct Refused {
  std::string query;
  std::string description;
};

TEST_F(QueryRecordTest, RefusesWithADescriptionNamingTheField) {
  // Range limits follow the type of the field: 2147483648 is too large for the 32-bit type but
  // would fit pageNo. Duplicates are refused even when their values agree, and they are found
  // after the keys are decoded, so "n%61me" repeats "name".
  const std::vector<Refused> cases = {
      {"pageNo=abc", "pageNo: invalid digit found in string"},
      {"pageSize=", "pageSize: cannot parse integer from empty string"},
      {"pageSize", "pageSize: cannot parse integer from empty string"},
      {"type=x", "type: invalid digit found in string"},
      {"categoryType=1.5", "categoryType: invalid digit found in string"},
      {"pageNo=+5", "pageNo: invalid digit found in string"},  // "+" decodes to a space
      {"pageNo=%2B", "pageNo: invalid digit found in string"},
      {"pageNo=-", "pageNo: invalid digit found in string"},
      {"pageNo=1%20", "pageNo: invalid digit found in string"},
      {"pageNo=%EF%BC%91", "pageNo: invalid digit found in string"},  // a full-width digit
      {"type=2147483648", "type: number too large to fit in target type"},
      {"type=-2147483649", "type: number too small to fit in target type"},
      {"pageNo=9223372036854775808", "pageNo: number too large to fit in target type"},
      {"pageNo=-9223372036854775809", "pageNo: number too small to fit in target type"},
      {"pageNo=1&pageNo=1", "duplicate field `pageNo`"},
      {"name=a&n%61me=b", "duplicate field `name`"},
      {"platform=&platform=", "duplicate field `platform`"},
      {"name=%FF", "name: invalid UTF-8 in decoded value"},
      // The first failing field of the record decides.
      {"type=x&pageNo=y", "pageNo: invalid digit found in string"},
  };
  for (const Refused& c : cases) {
    const auto query = read("/admin-api/admin/app/page?" + c.query);
    ASSERT_FALSE(query.has_value()) << c.query;
    // This refers into query, so it is valid only within the current iteration.
    const Response& answer = query.error();
    EXPECT_EQ(answer.result(), bhttp::status::bad_request);
    EXPECT_EQ(answer[bhttp::field::content_type], "text/plain; charset=utf-8");
    EXPECT_EQ(answer.body(), "Failed to deserialize query string: " + c.description) << c.query;
  }
}

// A required key that is absent gives "missing field", with or without a trailing "?". The same
// key with an empty value counts as present and fails as a number instead.
TEST(QueryReader, ReadsTargetsAndRequiredKeys) {
  EXPECT_EQ(id_of("/admin-api/admin/app/delete?id=42"), 42);
  EXPECT_EQ(id_of("/admin-api/admin/app/delete?id=-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(id_of("/admin-api/admin/app/delete").error(), "missing field `id`");
  EXPECT_EQ(id_of("/admin-api/admin/app/delete?").error(), "missing field `id`");
  EXPECT_EQ(id_of("/x?ID=1").error(), "missing field `id`");  // keys are case-sensitive
  EXPECT_EQ(id_of("/x?id=").error(), "id: cannot parse integer from empty string");
  EXPECT_EQ(id_of("/x?id=1&id=2").error(), "duplicate field `id`");

  // Only the first "?" separates the path; later ones belong to values.
  const QueryReader reader = QueryReader::parse("/p?name=a?b&n=1");
  EXPECT_EQ(reader.text("name").value(), "a?b");
  EXPECT_EQ(reader.int64("n").value(), 1);
  // There are two layers here: value() unwraps a successful read, and the nullopt inside says the
  // key was not there. Absence is therefore no error at this level.
  EXPECT_EQ(reader.int32("absent").value(), std::nullopt);
  EXPECT_EQ(QueryReader::from_query("n=5").int32("n").value(), 5);
}

}  // namespace
}  // namespace tarnwick::http
