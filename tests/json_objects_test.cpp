// The answer objects are built as json with their keys listed in byte order.
// They must give exactly the answers of the same objects built as jsonb (the
// database's canonical form: keys sorted and deduplicated, numbers and text
// as jsonb writes them) once the answer writer has sorted both, over values
// chosen to differ between the two if anything does: escapes, non-ASCII
// text, numeric scales, NaN and infinities, timestamps at their limits,
// stored documents with their own key order, NULLs and JSON nulls. And the
// database must really send them in byte order, or the writer does the
// sorting on every answer.

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "api/json_objects.hpp"
#include "content/screen_search.hpp"
#include "host/json/document.hpp"
#include "host/json/sorted.hpp"
#include "support/api_fixture.hpp"
#include "support/test_db.hpp"

namespace tarnwick::testing {
namespace {

// The statement with every json builder swapped for its jsonb twin: what the
// objects were before their keys were put in order.
std::string as_jsonb(std::string_view sql) {
  std::string out(sql);
  // Each pattern includes its bracket. For the last one this is essential: '[]'::json is also the
  // beginning of '[]'::jsonb, so without the closing bracket a fallback that is jsonb already
  // would become '[]'::jsonbb and the statement would fail.
  const std::pair<std::string_view, std::string_view> swaps[] = {
      {"json_build_object(", "jsonb_build_object("},
      {"json_build_array(", "jsonb_build_array("},
      {"json_agg(", "jsonb_agg("},
      {"'[]'::json)", "'[]'::jsonb)"},
  };
  for (const auto& [from, to] : swaps) {
    // The search resumes behind the inserted text, which is one character longer than what it
    // replaced, so each occurrence is swapped once and the loop ends.
    for (std::size_t at = out.find(from); at != std::string::npos; at = out.find(from, at + to.size())) {
      out.replace(at, from.size(), to);
    }
  }
  return out;
}

// Whether the keys of `object` ascend in byte order (ties allowed), leaving
// out its last `unordered_tail` members; and the same for the objects nested
// in the members named in `built`.
bool keys_ascend(const json::View& object, const std::vector<std::string_view>& built = {},
                 std::size_t unordered_tail = 0, const std::vector<std::string_view>& nested_built = {}) {
  // The keys are collected decoded. std::string compares its characters as unsigned bytes, which
  // is the byte order wanted here, also for text that is not ASCII.
  std::vector<std::string> keys;
  for (const json::Member member : object.members()) keys.push_back(member.key.string_value());
  // This must come before the sort check: with fewer keys than unordered_tail, the end iterator
  // there would be moved to before the beginning.
  if (keys.size() < unordered_tail) return false;
  // With a tail of 1, the keys a, b, z, c pass, because only a, b, z are looked at; with a tail of
  // 0 they fail.
  if (!std::is_sorted(keys.begin(), keys.end() - static_cast<std::ptrdiff_t>(unordered_tail))) return false;
  // A listed member that is missing makes the check fail instead of being passed over, so a
  // misspelt name in the table below cannot silently switch off the nested check.
  for (const std::string_view name : built) {
    const auto value = object.find(name);
    if (!value) return false;
    // A nested object gets the default arguments: all its keys must ascend, and nothing further
    // down is looked at.
    if (value->is_object() && !keys_ascend(*value)) return false;
    // Here nested_built becomes the list for each element. For a version, every object in
    // appSections is checked together with its screens, and the screens themselves only for their
    // own key order. Elements that are not objects, and empty arrays, pass.
    if (value->is_array()) {
      for (const json::View element : value->elements()) {
        if (element.is_object() && !keys_ascend(element, nested_built)) return false;
      }
    }
  }
  return true;
}

// Holds one seeded database for the suite. The test only reads from it, so the rows are inserted
// once and no test has to clean up.
class JsonObjects : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (pg_url_base().empty()) return;
    // The rows also cover empty and unordered nesting. Version 10 has sections 100, 101 and 102,
    // version 11 has 103; section 100 has two screens, 101 has one, and 102 and 103 have none, so
    // the empty-array fallback is used. Positions run against the ids: screen 1001 comes before
    // 1000, and section 101 before 100, so the nested ORDER BY has an effect.
    sql_ = new Sql(fresh_database("json_objects_test"));
    // Values that json and jsonb could write differently.
    sql_->exec(R"sql(
      INSERT INTO zem_app (id,name,description,status,external_app_id,app_category,app_logo_url,app_tagline,
        app_category_id,company_hq_region,company_stage,platform,preview_screens,all_app_categories,
        preview_video_url,user_id,create_time,update_time,creator,updater,deleted) VALUES
       (1,E'quote " back \\ nl \n tab \t bell \x01 é 😀 \u2028 </script>','',1,'ext-1',NULL,NULL,NULL,
        9223372036854775807,'€','Série A','ios','["b.png", "a.png"]',
        '[{"name": "Fin", "id": 3, "extra": {"zz": 1.50, "a": [1e2, -0, 0.000100]}}]',NULL,1,
        '2024-02-29 23:59:59.999999','2024-01-01','c','u',0),
       (2,'plain',NULL,-32768,'ext-2','cat','logo','tag',NULL,NULL,NULL,NULL,NULL,'null',
        'https://v.test/a?b=c&d',1,'infinity','2024-01-01','c','u',0),
       (3,'old',NULL,0,'ext-3',NULL,'',NULL,-1,NULL,NULL,'android','[]','{}',NULL,1,
        '0044-03-15 12:00:00 BC','2024-01-01','c','u',0);
      INSERT INTO zem_app_info (id,url,app_name,platform,external_app_id,external_version_id,app_id,version_id,
        app_logo_url,app_tagline,company_hq_region,company_stage,preview_screens,all_app_categories,
        preview_video_url,create_time,update_time,creator,updater) VALUES
       (10,NULL,E'v "1"','ios','e','ev',1,NULL,'',E'\\u0041',NULL,NULL,'[{"b": 2, "a": 1}]',NULL,NULL,
        '2024-05-01 10:11:12.5','2024-05-01','c','u'),
       (11,'https://x.test','v2','ios','e','ev',1,'2.0',NULL,NULL,NULL,NULL,NULL,'[]',NULL,
        '-infinity','2024-05-01','c','u');
      INSERT INTO zem_app_section (id,name,actions,orders,video_url,parent_app_section_id,app_info_id,parent_id,
        app_section_id,create_time,update_time,creator,updater) VALUES
       (100,E'S\u00e9ction "one"','["Tap", "Swipe"]',2,NULL,'p-1',10,NULL,'s-1','2024-01-01','2024-01-01','c','u'),
       (101,'two','null',1,'https://v.test/s',NULL,10,100,NULL,'2024-01-01','2024-01-01','c','u'),
       (102,'three',NULL,3,NULL,NULL,10,100,NULL,'2024-01-01','2024-01-01','c','u'),
       (103,'empty','{"long key": 1, "k": {"y": [], "x": null}}',0,NULL,NULL,11,NULL,NULL,'2024-01-01',
        '2024-01-01','c','u');
      INSERT INTO zem_screen (id,app_section_id,orders,page_url,screen_id,screen_url,page_type,screen_elements,
        screen_patterns,video_timestamp,hotspot_x,hotspot_y,hotspot_width,hotspot_height,hotspot_type,
        metadata_width,metadata_height,create_time,update_time,creator,updater) VALUES
       (1000,100,1,NULL,'s-a','u',NULL,'["Button", "Card"]','["Sign up"]','4.5',1.50,-0.000100,
        100000000000000000000,123456789012345678901234567890.123,'tap',1440,NULL,'2024-01-01 00:00:00',
        '2024-01-01','c','u'),
       (1001,100,0,'p',E'\\"','u','modal','null',NULL,NULL,'NaN','Infinity','-Infinity',0,NULL,NULL,-1,
        '2024-12-31 23:59:59.000001','2024-01-01','c','u'),
       (1002,101,0,NULL,'s-c',NULL,NULL,'{"b": {"d": 1, "c": 2}, "a": "x"}','[]',NULL,NULL,NULL,NULL,NULL,NULL,
        NULL,NULL,'2024-01-01','2024-01-01','c','u');
      INSERT INTO zem_app_category (id,parent_id,platform_type,slug,display_name,definition,order_num,hidden,
        synonyms,content_counts_json,example_screens_json,route,create_time) VALUES
       (1,NULL,'ios','s',E'Na\u00efve "x"',E'line\nbreak',1,0,'["b", "a"]','{"screens": 3, "apps": 1.0}',NULL,
        '/r',NULL),
       (2,1,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,'[{"z": 1, "id": 2}]',NULL,'2024-01-01');
    )sql");
  }
  // The pointer is set back to null because SetUp decides by it whether there is a database to
  // use.
  static void TearDownTestSuite() {
    delete sql_;
    sql_ = nullptr;
  }
  void SetUp() override {
    if (!sql_) GTEST_SKIP() << "TEST_PG_URL_BASE is not set";
  }

  static Sql* sql_;
};

Sql* JsonObjects::sql_ = nullptr;

// One row of the table below: a statement that returns one JSON object per row, and what
// keys_ascend needs to know about that object's structure. Stored documents, such as an app's
// preview screens, must not be listed as built, since they keep whatever key order they were
// stored with.
struct ObjectStatement {
  std::string name;
  std::string sql;  // one object per row
  std::vector<std::string_view> built;  // members holding objects the statement builds
  // Passed on as an unordered_tail of 1, which exempts only the last member; the keys before it
  // must still ascend.
  bool last_key_out_of_order = false;   // the statement appends one member at the end
  std::vector<std::string_view> nested_built = {};  // the same one level down
};

// Each statement runs twice, as it is and as its jsonb twin. The two results must be equal once
// sorted, which shows that no value is written differently, and the unsorted first result must
// already be in key order, which shows that the writer has nothing left to sort.
TEST_F(JsonObjects, JsonTextSortsToTheJsonbAnswerAndArrivesInKeyOrder) {
  // The join supplies the alias a, from which the version object takes the app's logo when the
  // version's own is null or empty. It is a left join, so a version whose app is missing or
  // deleted would still give a row.
  const std::string versions_from =
      " FROM zem_app_info ai LEFT JOIN zem_app a ON a.id=ai.app_id AND a.deleted=0 ORDER BY ai.id";
  // The two version fragments end in 'appSections', with the object still open, so their
  // statements add the value and the closing bracket. That puts appSections behind versionId and
  // out of order, which is why these two set the flag. Every statement orders its rows by an id,
  // so that the two runs can be compared row by row.
  const std::vector<ObjectStatement> statements = {
      {"app", "SELECT " + std::string(api::app_object_sql) + " FROM zem_app a ORDER BY a.id"},
      {"screen", "SELECT " + std::string(api::screen_object_sql) + " FROM zem_screen sc ORDER BY sc.id"},
      {"section", "SELECT " + std::string(api::section_object_sql) + " FROM zem_app_section s ORDER BY s.id",
       {"screens"}},
      {"section, actions or empty",
       "SELECT " + std::string(api::section_object_actions_or_empty_sql) + " FROM zem_app_section s ORDER BY s.id",
       {"screens"}},
      // As the details answer nests them.
      {"version with its sections",
       "SELECT " + std::string(api::version_object_open_sql) + "COALESCE((SELECT json_agg(" +
           std::string(api::section_object_sql) +
           " ORDER BY s.orders) FROM zem_app_section s WHERE s.app_info_id=ai.id AND s.deleted=0),'[]'::json))" +
           versions_from,
       {"appSections"},
       true,
       {"screens"}},
      // As favourite sections nest them.
      {"version with one section",
       "SELECT " + std::string(api::version_object_own_logo_open_sql) + "json_build_array(" +
           std::string(api::section_object_actions_or_empty_sql) +
           ")) FROM zem_app_section s JOIN zem_app_info ai ON ai.id=s.app_info_id ORDER BY s.id",
       {"appSections"},
       true,
       {"screens"}},
      {"category", "SELECT " + std::string(api::category_object_sql) + " FROM zem_app_category ORDER BY id"},
      {"screen search hit",
       std::string(content::screen_search_select) + std::string(api::app_object_sql) +
           std::string(content::screen_search_screen_key) + std::string(api::screen_object_sql) +
           std::string(content::screen_search_close) + std::string(content::screen_search_join) +
           " ORDER BY sc.id",
       {"appRespVO", "screenRespVO"}},
  };
  for (const ObjectStatement& statement : statements) {
    SCOPED_TRACE(statement.name);
    const std::vector<std::string> built = sql_->column(statement.sql);
    // Made from the same text, so the twin differs in its builders only and keeps the same tables,
    // conditions and row order.
    const std::vector<std::string> reference = sql_->column(as_jsonb(statement.sql));
    // Without rows the loop below would check nothing and the test would still pass.
    ASSERT_FALSE(built.empty());
    ASSERT_EQ(built.size(), reference.size());
    for (std::size_t row = 0; row < built.size(); ++row) {
      // Sorting can fail on text that is not valid JSON, so the result is tested before it is
      // used, and the row's raw text is printed.
      const auto sorted = json::sorted_json(built[row]);
      ASSERT_TRUE(sorted.has_value()) << built[row];
      // The jsonb text needs sorting too: PostgreSQL keeps jsonb keys by length first and by bytes
      // second, so "id" comes before "appName" there, while byte order puts it after.
      EXPECT_EQ(*sorted, json::sorted_json(reference[row]).value()) << built[row];

      // Parses the text as the database sent it, not the sorted copy, which would be in order
      // whatever the statement did.
      const auto document = json::Document::parse(built[row]);
      ASSERT_TRUE(document.has_value());
      // The tail is 1 only for objects whose statement appended a member at the end; for the
      // others it is 0 and every key counts.
      EXPECT_TRUE(keys_ascend(document->root(), statement.built, statement.last_key_out_of_order ? 1 : 0,
                              statement.nested_built))
          << built[row];
    }
  }
}


// The fragments the statements use, byte for byte, as they were written out
// before the objects were declared key by key; every key's schema is JSON.
TEST(AnswerObjects, DeclaredKeysBuildTheStatementsFragments) {
  // Compares the SQL text generated from the key declarations with literals written out in full,
  // and needs no database. The literals are broken at a fixed width, often in the middle of a
  // name, and the compiler joins the pieces, so a blank added at a break would change the expected
  // text. Adding, removing or renaming a key means changing its literal as well, and screen keys
  // occur three times: in their own object and inside both section objects.
  const struct {
    std::string_view built;
    std::string_view written;
  } cases[] = {
      {api::app_object_sql,
       "json_build_object('allAppCategories',COALESCE(a.all_app_categories,'[]'::jsonb),'appCategory',a.app_"
       "category,'appCategoryId',a.app_category_id,'appLogoUrl',a.app_logo_url,'appName',a.name,'appTagline'"
       ",a.app_tagline,'companyHqRegion',a.company_hq_region,'companyStage',a.company_stage,'createTime',a.c"
       "reate_time,'description',a.description,'externalAppId',a.external_app_id,'id',a.id,'name',a.name,'pl"
       "atform',a.platform,'previewScreens',COALESCE(a.preview_screens,'[]'::jsonb),'previewVideoUrl',a.prev"
       "iew_video_url,'status',a.status)"},
      {api::screen_object_sql,
       "json_build_object('appSectionId',sc.app_section_id,'createTime',sc.create_time,'hotspotHeight',sc.ho"
       "tspot_height,'hotspotType',sc.hotspot_type,'hotspotWidth',sc.hotspot_width,'hotspotX',sc.hotspot_x,'"
       "hotspotY',sc.hotspot_y,'id',sc.id,'metadataHeight',sc.metadata_height,'metadataWidth',sc.metadata_wi"
       "dth,'orders',sc.orders,'pageType',sc.page_type,'pageUrl',sc.page_url,'screenElements',sc.screen_elem"
       "ents,'screenId',sc.screen_id,'screenPatterns',sc.screen_patterns,'screenUrl',sc.screen_url,'videoTim"
       "estamp',sc.video_timestamp)"},
      {api::category_object_sql,
       "json_build_object('contentCountsJson',COALESCE(content_counts_json,'{}'::jsonb),'createTime',create_"
       "time,'definition',definition,'displayName',display_name,'exampleScreensJson',COALESCE(example_screen"
       "s_json,'[]'::jsonb),'hidden',hidden,'id',id,'orderNum',order_num,'parentId',parent_id,'platformType'"
       ",platform_type,'route',route,'slug',slug,'synonyms',COALESCE(synonyms,'[]'::jsonb))"},
      {api::section_object_sql,
       "json_build_object('actions',s.actions,'appInfoId',s.app_info_id,'appSectionId',s.app_section_id,'id'"
       ",s.id,'name',s.name,'orders',s.orders,'parentAppSectionId',s.parent_app_section_id,'parentId',s.pare"
       "nt_id,'screens',COALESCE((SELECT json_agg(json_build_object('appSectionId',sc.app_section_id,'create"
       "Time',sc.create_time,'hotspotHeight',sc.hotspot_height,'hotspotType',sc.hotspot_type,'hotspotWidth',"
       "sc.hotspot_width,'hotspotX',sc.hotspot_x,'hotspotY',sc.hotspot_y,'id',sc.id,'metadataHeight',sc.meta"
       "data_height,'metadataWidth',sc.metadata_width,'orders',sc.orders,'pageType',sc.page_type,'pageUrl',s"
       "c.page_url,'screenElements',sc.screen_elements,'screenId',sc.screen_id,'screenPatterns',sc.screen_pa"
       "tterns,'screenUrl',sc.screen_url,'videoTimestamp',sc.video_timestamp) ORDER BY sc.orders) FROM zem_s"
       "creen sc WHERE sc.app_section_id=s.id AND sc.deleted=0),'[]'::json),'videoUrl',s.video_url)"},
      {api::section_object_actions_or_empty_sql,
       "json_build_object('actions',COALESCE(s.actions,'[]'::jsonb),'appInfoId',s.app_info_id,'appSectionId'"
       ",s.app_section_id,'id',s.id,'name',s.name,'orders',s.orders,'parentAppSectionId',s.parent_app_sectio"
       "n_id,'parentId',s.parent_id,'screens',COALESCE((SELECT json_agg(json_build_object('appSectionId',sc."
       "app_section_id,'createTime',sc.create_time,'hotspotHeight',sc.hotspot_height,'hotspotType',sc.hotspo"
       "t_type,'hotspotWidth',sc.hotspot_width,'hotspotX',sc.hotspot_x,'hotspotY',sc.hotspot_y,'id',sc.id,'m"
       "etadataHeight',sc.metadata_height,'metadataWidth',sc.metadata_width,'orders',sc.orders,'pageType',sc"
       ".page_type,'pageUrl',sc.page_url,'screenElements',sc.screen_elements,'screenId',sc.screen_id,'screen"
       "Patterns',sc.screen_patterns,'screenUrl',sc.screen_url,'videoTimestamp',sc.video_timestamp) ORDER BY"
       " sc.orders) FROM zem_screen sc WHERE sc.app_section_id=s.id AND sc.deleted=0),'[]'::json),'videoUrl'"
       ",s.video_url)"},
      {api::version_object_open_sql,
       "json_build_object('allAppCategories',COALESCE(ai.all_app_categories,'[]'::jsonb),'appId',ai.app_id,'"
       "appLogoUrl',COALESCE(NULLIF(ai.app_logo_url,''),a.app_logo_url),'appName',ai.app_name,'appTagline',a"
       "i.app_tagline,'companyHqRegion',ai.company_hq_region,'companyStage',ai.company_stage,'createTime',ai"
       ".create_time,'externalAppId',ai.external_app_id,'externalVersionId',ai.external_version_id,'id',ai.i"
       "d,'platform',ai.platform,'previewScreens',COALESCE(ai.preview_screens,'[]'::jsonb),'previewVideoUrl'"
       ",ai.preview_video_url,'url',ai.url,'versionId',ai.version_id,'appSections',"},
      {api::version_object_own_logo_open_sql,
       "json_build_object('allAppCategories',COALESCE(ai.all_app_categories,'[]'::jsonb),'appId',ai.app_id,'"
       "appLogoUrl',ai.app_logo_url,'appName',ai.app_name,'appTagline',ai.app_tagline,'companyHqRegion',ai.c"
       "ompany_hq_region,'companyStage',ai.company_stage,'createTime',ai.create_time,'externalAppId',ai.exte"
       "rnal_app_id,'externalVersionId',ai.external_version_id,'id',ai.id,'platform',ai.platform,'previewScr"
       "eens',COALESCE(ai.preview_screens,'[]'::jsonb),'previewVideoUrl',ai.preview_video_url,'url',ai.url,'"
       "versionId',ai.version_id,'appSections',"},
  };
  // Both sides are string views, so this compares the characters and not the addresses.
  for (const auto& c : cases) EXPECT_EQ(c.built, c.written);
  // Goes through the declared objects themselves and not the table above, so an object added to
  // answer_objects has its schemas checked without a change here.
  for (const api::AnswerObject& object : api::answer_objects) {
    for (const api::ObjectKey& key : object.keys)
      EXPECT_TRUE(json::Document::parse(std::string(key.schema))) << object.name << "." << key.key;
    // An empty key means that the object has no appended member, and then there is no schema to
    // parse.
    if (!object.appended.key.empty())
      EXPECT_TRUE(json::Document::parse(std::string(object.appended.schema))) << object.name << "." << object.appended.key;
  }
}

}  // namespace
}  // namespace tarnwick::testing
