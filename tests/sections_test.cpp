// Section maintenance over a real socket and database: the tree walk and its
// find-or-insert by name, all-or-nothing creation, field-wise updates and
// soft deletion.

#include <string>
#include <vector>

#include "content_fixture.hpp"

namespace tarnwick::testing {
namespace {

// Creates, updates and deletes app sections through the admin endpoints and reads zem_app_section
// back to see what was stored. Creation takes a whole tree in one request; ascending ids give the
// order in which its nodes were stored and parent_id their place, and tree() puts both into one
// list. A live section of the same name in the same version is reused instead of inserted, and a
// blank name anywhere leaves the table as it was. Updates write only members of the right JSON
// kind, and deletion marks a single row without touching its children.
class Sections : public ContentTest {
 protected:
  static void SetUpTestSuite() { open_suite("content_sections_test"); }

  void arrange() override {
    ContentTest::arrange();
    add_app(1, "App", "ios");
    add_version(100, 1);
  }

  static ApiAnswer create(const std::string& body) { return post("/admin/app-section/create", body); }
  static ApiAnswer update(const std::string& body) { return put("/admin/app-section/update", body); }

  // name → parent's name ("-" for none), in insertion (id) order.
  static std::vector<std::string> tree() {
    // The left join keeps a section whose parent id matches no row, so a root stored under the
    // unknown parent 77 reads "root<-".
    return sql().column(
        "SELECT s.name || '<' || COALESCE(p.name,'-') FROM zem_app_section s LEFT JOIN zem_app_section p "
        "ON p.id=s.parent_id ORDER BY s.id");
  }
};

// The closing request uses the same name with the live version 100 and succeeds, which shows that
// the refusals before it were due to the version alone.
TEST_F(Sections, CreateRefusesAMissingOrDeadVersionBeforeWriting) {
  add_version(101, 1, /*deleted=*/1);
  struct Case {
    std::string body;
    int code;
    std::string msg;
  };
  // The version must be a JSON integer, so "100" in quotes and 100.0 count as missing, as does a
  // body that is not an object. A deleted version is answered like an unknown one.
  const std::vector<Case> cases = {
      {R"({"name":"A"})", 400, "缺少 appInfoId"},
      {R"({"name":"A","appInfoId":"100"})", 400, "缺少 appInfoId"},
      {R"({"name":"A","appInfoId":100.0})", 400, "缺少 appInfoId"},
      {R"([1,2])", 400, "缺少 appInfoId"},
      {R"({"name":"A","appInfoId":999})", 404, "应用版本不存在"},
      {R"({"name":"A","appInfoId":101})", 404, "应用版本不存在"},
  };
  for (const auto& c : cases) {
    const ApiAnswer answer = create(c.body);
    // A refusal travels in the code of the JSON body while the HTTP status stays 200.
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.code(), c.code) << c.body;
    EXPECT_EQ(answer.msg(), c.msg) << c.body;
    EXPECT_TRUE(answer.data().is_null());
  }
  EXPECT_EQ(sql().count("zem_app_section"), 0);
  EXPECT_EQ(create(R"({"name":"A","appInfoId":100})").code(), 0);
}

TEST_F(Sections, SubtreeIsStoredDepthFirstWithSiblingsFromLastToFirst) {
  // The walk stores a node, then its children from last to first, each with its own children
  // before the next sibling. Here that gives root, third, second, first, first-a.
  const ApiAnswer answer = create(R"({
    "appInfoId": 100, "parentId": 77, "name": "root", "orders": 4294967297, "videoUrl": "v.mp4",
    "appSectionId": "c-root", "parentAppSectionId": "c-up", "actions": ["Tap"],
    "appSections": [
      {"name": "first", "orders": 2147483648, "appInfoId": 555, "parentId": 1,
       "appSections": [{"name": "first-a", "actions": null, "orders": 2.5}]},
      {"name": "second"},
      {"name": "third", "unknown": true}
    ]})");
  ASSERT_EQ(answer.code(), 0) << answer.body;
  EXPECT_EQ(answer.msg(), "");
  const std::string root_id = std::to_string(answer.data().at("id").as_int64());

  // Identifiers ascend in storing order.
  EXPECT_EQ(tree(), (std::vector<std::string>{"root<-", "third<root", "second<root", "first<root", "first-a<first"}));
  // Five rows in version 100 show that the root's version holds for the whole tree: the 555 given
  // inside "first" is ignored, as is its parentId.
  EXPECT_EQ(sql().count("zem_app_section WHERE app_info_id=100 AND deleted=0 AND creator='1' AND updater='1'"), 5);

  // 4294967297 is 2^32 + 1, so only its low 32 bits, 1, are stored. The root keeps parent 77
  // although no such section exists.
  const Rows root = sql().rows(
      "SELECT id::text, parent_id::text, orders::text, video_url, app_section_id, parent_app_section_id, "
      "actions::text FROM zem_app_section WHERE name='root'");
  EXPECT_EQ(root[0], (std::vector<Cell>{root_id, "77", "1", "v.mp4", "c-root", "c-up", R"(["Tap"])"}));
  // 2^31 wraps to -2^31; a fraction is no integer; absent actions are [], null stays null.
  EXPECT_EQ(sql().column("SELECT orders || ' ' || COALESCE(actions::text,'SQL NULL') FROM zem_app_section "
                         "WHERE name IN ('first','first-a','second') ORDER BY name"),
            (std::vector<std::string>{"-2147483648 []", "0 null", "0 []"}));
  // Only the root sent these members, and its children do not inherit them.
  EXPECT_EQ(sql().count("zem_app_section WHERE name<>'root' AND (video_url IS NOT NULL OR app_section_id IS NOT NULL "
                        "OR parent_app_section_id IS NOT NULL)"),
            0);
}

TEST_F(Sections, NamesAreTrimmedAndReusedWithinTheVersion) {
  // Spaces, a no-break space and an ideographic space around the name.
  const ApiAnswer first = create("{\"appInfoId\":100,\"name\":\"  \\u00a0Login\\u3000 \"}");
  const ApiAnswer again = create(R"({"appInfoId":100,"name":"Login","orders":9,"appSections":[{"name":"Step"}]})");
  ASSERT_EQ(first.code(), 0);
  ASSERT_EQ(again.code(), 0);
  // Equal data means the same id: the trimmed first name and the plain second one lead to a single
  // section.
  EXPECT_EQ(first.data(), again.data());
  // The second request sent orders 9, yet Login still has 0. A reused section is not rewritten; it
  // only serves as the parent for the children of the new request, here Step.
  EXPECT_EQ(sql().column("SELECT name || ' ' || orders FROM zem_app_section ORDER BY id"),
            (std::vector<std::string>{"Login 0", "Step 0"}));
  EXPECT_EQ(tree(), (std::vector<std::string>{"Login<-", "Step<Login"}));

  // Inside one request the second node of a name reuses the first and takes its children.
  ASSERT_EQ(create(R"({"appInfoId":100,"name":"Flow","appSections":[
                       {"name":"Shared","appSections":[{"name":"under-second"}]},
                       {"name":"Other","appSections":[{"name":"Shared","appSections":[{"name":"under-first"}]}]}]})")
                .code(),
            0);
  // Walking from last to first stores Flow, Other, Shared and under-first, and only then reaches
  // the Shared listed first. That one is found by name, so it adds no row and only passes
  // under-second on to the stored section.
  EXPECT_EQ(sql().count("zem_app_section WHERE name='Shared'"), 1);
  EXPECT_EQ(sql().column("SELECT s.name FROM zem_app_section s JOIN zem_app_section p ON p.id=s.parent_id "
                         "WHERE p.name='Shared' ORDER BY s.name"),
            (std::vector<std::string>{"under-first", "under-second"}));
  // A reused section keeps its parent: Shared was first stored under Other.
  EXPECT_EQ(*sql().value("SELECT p.name FROM zem_app_section s JOIN zem_app_section p ON p.id=s.parent_id "
                         "WHERE s.name='Shared'"),
            "Other");

  // Deleted sections and other versions do not count.
  add_version(102, 1);
  sql().exec("UPDATE zem_app_section SET deleted=1 WHERE name='Step'");
  ASSERT_EQ(create(R"({"appInfoId":100,"name":"Step"})").code(), 0);
  ASSERT_EQ(create(R"({"appInfoId":102,"name":"Login"})").code(), 0);
  // One Step is deleted and one newly stored; one Login belongs to version 100 and one to 102.
  EXPECT_EQ(sql().count("zem_app_section WHERE name='Step'"), 2);
  EXPECT_EQ(sql().count("zem_app_section WHERE name='Login'"), 2);
}

// In the child cases the root is handled before the blank node is met, so a table that holds just
// "Existing" afterwards proves that the earlier inserts are undone too.
TEST_F(Sections, ABlankNameAnywhereFailsTheWholeRequest) {
  add_section(1, 100, "Existing");
  struct Case {
    std::string body;
    std::string msg;
  };
  // A blank root and a blank node below it get different messages, at whatever depth the latter
  // sits. Blank covers white space of several kinds, a missing name, a name that is a number, and
  // a child that is itself a number.
  const std::vector<Case> cases = {
      {R"({"appInfoId":100,"name":" \t\n","appSections":[{"name":"kid"}]})", "创建流程失败"},
      {R"({"appInfoId":100,"appSections":[{"name":"kid"}]})", "创建流程失败"},
      {R"({"appInfoId":100,"name":5})", "创建流程失败"},
      {R"({"appInfoId":100,"name":"new","appSections":[{"name":"ok"},{"name":"\u3000"}]})", "创建子流程失败"},
      {R"({"appInfoId":100,"name":"new","appSections":[{"name":"a","appSections":[{"name":"b"},{}]}]})",
       "创建子流程失败"},
      {R"({"appInfoId":100,"name":"Existing","appSections":[{"name":"x"},7]})", "创建子流程失败"},
  };
  for (const auto& c : cases) {
    const ApiAnswer answer = create(c.body);
    EXPECT_EQ(answer.code(), 500) << c.body;
    EXPECT_EQ(answer.msg(), c.msg) << c.body;
    EXPECT_EQ(sql().column("SELECT name FROM zem_app_section"), std::vector<std::string>{"Existing"}) << c.body;
  }
}

// The first update sends members of the wrong kind and the second valid ones. The video URL
// survives both, first because null does not clear it and then because it is absent.
TEST_F(Sections, UpdateChangesOnlyTheGivenFields) {
  add_section(1, 100, "Before", 3, 0, R"('["a"]')");
  sql().exec("UPDATE zem_app_section SET video_url='v', parent_id=5 WHERE id=1");
  const auto row = [] {
    return sql().rows("SELECT name, actions::text, orders::text, video_url, parent_id::text, app_info_id::text, "
                      "updater, (update_time > '2024-01-01')::text FROM zem_app_section WHERE id=1")[0];
  };

  // Only "id": nothing changes but update_time; wrong kinds are absent.
  ApiAnswer answer = update(R"({"id":1,"name":7,"orders":2.5,"videoUrl":null,"parentId":"9","appInfoId":1e2})");
  ASSERT_EQ(answer.code(), 0) << answer.body;
  EXPECT_EQ(answer.data_text(), "true");
  EXPECT_EQ(row(), (std::vector<Cell>{"Before", R"(["a"])", "3", "v", "5", "100", "1", "true"}));

  // Values are stored as sent: untrimmed names, low 32 bits, JSON null actions.
  answer = update(R"({"id":1,"name":"  After ","actions":null,"orders":4294967298,"parentId":6,"appInfoId":101})");
  ASSERT_EQ(answer.code(), 0);
  // 4294967298 is 2^32 + 2, which leaves 2. The name keeps its blanks, unlike on creation, and
  // version 101 is written although this test adds no such version.
  EXPECT_EQ(row(), (std::vector<Cell>{"  After ", "null", "2", "v", "6", "101", "1", "true"}));
}

TEST_F(Sections, UpdateAndDeleteAnswers) {
  add_section(1, 100, "Live");
  add_section(2, 100, "Gone", 0, /*deleted=*/1);
  struct Case {
    std::string body;
    int code;
    std::string msg;
  };
  const std::vector<Case> cases = {
      {R"({"name":"x"})", 400, "缺少 id"},
      {R"({"id":"1","name":"x"})", 400, "缺少 id"},
      {R"({"id":2,"name":"x"})", 404, "流程不存在"},
      {R"({"id":3,"name":"x"})", 404, "流程不存在"},
  };
  for (const auto& c : cases) {
    const ApiAnswer answer = update(c.body);
    EXPECT_EQ(answer.code(), c.code) << c.body;
    EXPECT_EQ(answer.msg(), c.msg) << c.body;
  }
  EXPECT_EQ(sql().count("zem_app_section WHERE name='x'"), 0);

  // Delete marks that row only, whether or not it was live or existed at all.
  add_section(3, 100, "Child");
  // Section 3 becomes a child of 1, so that deleting 1 shows whether children are marked along
  // with it.
  sql().exec("UPDATE zem_app_section SET parent_id=1 WHERE id=3");
  for (const char* id : {"1", "2", "424242"}) {
    const ApiAnswer answer = del(std::string("/admin/app-section/delete?id=") + id);
    EXPECT_EQ(answer.code(), 0) << id;
    EXPECT_EQ(answer.data_text(), "true");
  }
  EXPECT_EQ(sql().column("SELECT id || ':' || deleted FROM zem_app_section ORDER BY id"),
            (std::vector<std::string>{"1:1", "2:1", "3:0"}));
  // The two rows are 1 and 2: deleting the already deleted 2 still writes a new update time, while
  // the child stays untouched.
  EXPECT_EQ(sql().count("zem_app_section WHERE update_time > '2024-01-01'"), 2);

  // The query reader answers before the handler; the caller is checked next.
  const ApiAnswer malformed = del("/admin/app-section/delete?id=abc");
  EXPECT_EQ(malformed.status, 400u);
  EXPECT_TRUE(malformed.body.starts_with("Failed to deserialize query string: ")) << malformed.body;
  const ApiAnswer unsigned_in = del("/admin/app-section/delete?id=3", anonymous);
  EXPECT_EQ(unsigned_in.code(), 401);
  // The refused request must not have marked the row either.
  EXPECT_EQ(sql().count("zem_app_section WHERE id=3 AND deleted=0"), 1);
}

}  // namespace
}  // namespace tarnwick::testing
