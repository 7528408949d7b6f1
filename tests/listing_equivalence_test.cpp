// The screen search's statements were rewritten for speed; the texts they
// replaced are kept below and run side by side with the service's on a
// generated catalogue (deleted rows at every level, labels that are arrays,
// objects, strings and NULL, many screens sharing a creation time). Totals
// must be equal; a page must hold exactly the rows the old statement could
// have put there (the old order left ties open), in the new deterministic
// order: creation time, then screen id, both newest first.
//
// Also here: the start-up check that names the shipped indexes a database
// lacks.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "content/screen_search.hpp"
#include "host/json/sorted.hpp"
#include "startup_indexes.hpp"
#include "support/api_fixture.hpp"
#include "support/run_async.hpp"
#include "support/test_db.hpp"

namespace tarnwick::testing {
namespace {

// The statements as they were before the rewrite, byte for byte.
constexpr const char* old_count_sql = R"old(SELECT COUNT(*) FROM zem_screen sc
        JOIN zem_app_section sec ON sec.id=sc.app_section_id AND sec.deleted=0
        JOIN zem_app_info ai ON ai.id=sec.app_info_id AND ai.deleted=0
        JOIN zem_app a ON a.id=ai.app_id AND a.deleted=0 WHERE sc.deleted=0
        AND ($1::text IS NULL OR a.platform=$1)
        AND ($2::text IS NULL OR a.name ILIKE '%'||$2||'%')
        AND ($3::text IS NULL OR
             ($4::int IS NULL AND ((jsonb_typeof(sc.screen_patterns)='array' AND sc.screen_patterns @> jsonb_build_array($3::text)) OR (jsonb_typeof(sc.screen_elements)='array' AND sc.screen_elements @> jsonb_build_array($3::text)))) OR
             ($4=1 AND jsonb_typeof(sc.screen_patterns)='array' AND sc.screen_patterns @> jsonb_build_array($3::text)) OR
             ($4=2 AND jsonb_typeof(sc.screen_elements)='array' AND sc.screen_elements @> jsonb_build_array($3::text)) OR
             ($4=3 AND jsonb_typeof(sec.actions)='array' AND sec.actions @> jsonb_build_array($3::text))))old";
constexpr const char* old_page_sql = R"old(SELECT jsonb_build_object('screenRespVO',jsonb_build_object('id',sc.id,'appSectionId',sc.app_section_id,'orders',sc.orders,'pageUrl',sc.page_url,'hotspotX',sc.hotspot_x,'hotspotY',sc.hotspot_y,'metadataWidth',sc.metadata_width,'metadataHeight',sc.metadata_height,'pageType',sc.page_type,'screenId',sc.screen_id,'screenUrl',sc.screen_url,'hotspotType',sc.hotspot_type,'hotspotWidth',sc.hotspot_width,'hotspotHeight',sc.hotspot_height,'screenElements',sc.screen_elements,'screenPatterns',sc.screen_patterns,'videoTimestamp',sc.video_timestamp,'createTime',sc.create_time),'appRespVO',jsonb_build_object('id',a.id,'name',a.name,'appName',a.name,'description',a.description,'status',a.status,'externalAppId',a.external_app_id,'appCategory',a.app_category,'appLogoUrl',a.app_logo_url,'appTagline',a.app_tagline,'appCategoryId',a.app_category_id,'companyHqRegion',a.company_hq_region,'companyStage',a.company_stage,'platform',a.platform,'previewScreens',COALESCE(a.preview_screens,'[]'::jsonb),'allAppCategories',COALESCE(a.all_app_categories,'[]'::jsonb),'previewVideoUrl',a.preview_video_url,'createTime',a.create_time)) FROM zem_screen sc
        JOIN zem_app_section sec ON sec.id=sc.app_section_id AND sec.deleted=0
        JOIN zem_app_info ai ON ai.id=sec.app_info_id AND ai.deleted=0
        JOIN zem_app a ON a.id=ai.app_id AND a.deleted=0 WHERE sc.deleted=0
        AND ($1::text IS NULL OR a.platform=$1)
        AND ($2::text IS NULL OR a.name ILIKE '%'||$2||'%')
        AND ($3::text IS NULL OR
             ($4::int IS NULL AND ((jsonb_typeof(sc.screen_patterns)='array' AND sc.screen_patterns @> jsonb_build_array($3::text)) OR (jsonb_typeof(sc.screen_elements)='array' AND sc.screen_elements @> jsonb_build_array($3::text)))) OR
             ($4=1 AND jsonb_typeof(sc.screen_patterns)='array' AND sc.screen_patterns @> jsonb_build_array($3::text)) OR
             ($4=2 AND jsonb_typeof(sc.screen_elements)='array' AND sc.screen_elements @> jsonb_build_array($3::text)) OR
             ($4=3 AND jsonb_typeof(sec.actions)='array' AND sec.actions @> jsonb_build_array($3::text))) ORDER BY sc.create_time DESC LIMIT $5 OFFSET $6)old";

// 160 apps (both platforms, 1 in 15 deleted), two versions each (1 in 13
// deleted), three sections per version (1 in 11 deleted; actions an array,
// NULL or an object), four screens per section (1 in 20 deleted; labels as
// arrays, NULL, an object or a bare string). Creation times fall on one of 40
// hours, so most screens share theirs with others.
constexpr const char* generated_catalogue = R"sql(
SELECT setseed(0.25);
INSERT INTO zem_app (id,name,status,external_app_id,platform,user_id,create_time,update_time,creator,updater,deleted)
SELECT 1000 + n,
       (ARRAY['Lumen','Quiet','Rapid','Solar','Amber'])[1 + n % 5] || ' ' || (ARRAY['Notes','Bank','Maps'])[1 + n % 3],
       1, 'ext-' || n, CASE WHEN n % 2 = 0 THEN 'ios' ELSE 'web' END, 1,
       TIMESTAMP '2024-01-01' + n * INTERVAL '1 minute', TIMESTAMP '2024-01-01', '1', '1',
       CASE WHEN n % 15 = 0 THEN 1 ELSE 0 END
FROM generate_series(1, 160) AS n;
INSERT INTO zem_app_info (id,app_name,platform,external_app_id,external_version_id,app_id,create_time,update_time,
                          creator,updater,deleted)
SELECT 10000 + (a.id - 1000) * 2 + v, a.name, a.platform, 'ext', 'ver', a.id, a.create_time, a.create_time, '', '',
       CASE WHEN (a.id * 2 + v) % 13 = 0 THEN 1 ELSE 0 END
FROM zem_app a, generate_series(0, 1) AS v;
INSERT INTO zem_app_section (id,name,actions,orders,app_info_id,create_time,update_time,creator,updater,deleted)
SELECT 100000 + (ai.id - 10000) * 3 + s, 'Flow', 
       CASE WHEN (ai.id + s) % 7 = 0 THEN NULL
            WHEN (ai.id + s) % 7 = 1 THEN '{"Checkout": true}'::jsonb
            ELSE jsonb_build_array((ARRAY['Checkout','Login','Search'])[1 + (ai.id + s) % 3]) END,
       s, ai.id, ai.create_time, ai.create_time, '1', '1',
       CASE WHEN (ai.id * 3 + s) % 11 = 0 THEN 1 ELSE 0 END
FROM zem_app_info ai, generate_series(0, 2) AS s;
INSERT INTO zem_screen (id,app_section_id,orders,screen_id,screen_patterns,screen_elements,create_time,update_time,
                        creator,updater,deleted)
SELECT 1000000 + (sec.id - 100000) * 4 + k, sec.id, k, 's-' || sec.id || '-' || k,
       CASE WHEN r1 < 0.1 THEN NULL WHEN r1 < 0.15 THEN '{"Checkout": 1}'::jsonb WHEN r1 < 0.2 THEN '"Checkout"'::jsonb
            WHEN r1 < 0.6 THEN '["Checkout","Login"]'::jsonb ELSE '["Search"]'::jsonb END,
       CASE WHEN r2 < 0.1 THEN NULL WHEN r2 < 0.15 THEN '"Button"'::jsonb
            WHEN r2 < 0.5 THEN '["Button","Checkout"]'::jsonb ELSE '["Card"]'::jsonb END,
       TIMESTAMP '2024-03-01' + floor(r3 * 40) * INTERVAL '1 hour', TIMESTAMP '2024-03-01', '1', '1',
       CASE WHEN r4 < 0.05 THEN 1 ELSE 0 END
FROM (SELECT sec.*, k, random() AS r1, random() AS r2, random() AS r3, random() AS r4
      FROM zem_app_section sec, generate_series(0, 3) AS k) sec;
ANALYZE;
)sql";

// One filter: platform, name, label, label type (nullopt: absent).
struct Filter {
  const char* what;
  Cell platform;
  Cell name;
  Cell label;
  Cell type;
};

const std::vector<Filter>& filters() {
  static const std::vector<Filter> table = {
      {"none", {}, {}, {}, {}},
      {"platform", "ios", {}, {}, {}},
      {"name", {}, "umen", {}, {}},
      {"name matching nothing", {}, "zzz", {}, {}},
      {"label on patterns or elements", {}, {}, "Checkout", {}},
      {"label on patterns", {}, {}, "Checkout", "1"},
      {"label on elements", {}, {}, "Checkout", "2"},
      {"label on section actions", {}, {}, "Checkout", "3"},
      {"label with an unknown type", {}, {}, "Checkout", "7"},
      {"label on no screen", {}, {}, "Nowhere", {}},
      {"element label", {}, {}, "Button", "2"},
      {"platform and label", "web", {}, "Login", {}},
      {"name and section label", {}, "Notes", "Search", "3"},
      {"everything", "ios", "a", "Checkout", "1"},
  };
  return table;
}

std::vector<Cell> params_of(const Filter& filter) { return {filter.platform, filter.name, filter.label, filter.type}; }

std::vector<Cell> with_page(std::vector<Cell> params, long size, long offset) {
  params.emplace_back(std::to_string(size));
  params.emplace_back(std::to_string(offset));
  return params;
}

// Every hit of the old page statement, put in the new order (creation time,
// then id, newest first); its rows are left as they were.
std::string old_hits_in_new_order() {
  return std::string("SELECT hit::text FROM (") + old_page_sql +
         ") o(hit) ORDER BY (hit->'screenRespVO'->>'createTime')::timestamp DESC, "
         "(hit->'screenRespVO'->>'id')::bigint DESC";
}

// Each hit as answers carry it: in the sorted compact form (the old
// statement built jsonb, whose text differs in spacing and key order).
std::vector<std::string> texts(const Rows& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) {
    if (!row.at(0)) {
      out.push_back("NULL");
      continue;
    }
    auto sorted = json::sorted_json(*row.at(0));
    out.push_back(sorted ? *sorted : "unreadable: " + sorted.error());
  }
  return out;
}

// The creation time of each hit, in page order.
std::vector<std::string> creation_times(const Rows& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) {
    const boost::json::value hit = boost::json::parse(row.at(0).value());
    out.emplace_back(hit.at("screenRespVO").at("createTime").as_string());
  }
  return out;
}

class ListingEquivalence : public ApiTest {
 protected:
  static void SetUpTestSuite() {
    open_database("listing_equivalence");
    if (!database_url()) return;
    sql().exec(generated_catalogue);
    start_server();
  }
};

TEST_F(ListingEquivalence, GeneratedCatalogueCoversEveryCase) {
  // The data must hold what the comparisons are about.
  EXPECT_GT(sql().count("zem_screen WHERE deleted=0"), 3000);
  EXPECT_GT(sql().count("zem_screen WHERE deleted=1"), 100);
  EXPECT_GT(sql().count("zem_app_section WHERE deleted=1"), 50);
  EXPECT_GT(sql().count("zem_app_info WHERE deleted=1"), 15);
  EXPECT_GT(sql().count("zem_app WHERE deleted=1"), 5);
  EXPECT_GT(sql().count("(SELECT create_time FROM zem_screen GROUP BY create_time HAVING count(*) > 50) t"), 30);
  EXPECT_GT(sql().count("zem_screen WHERE jsonb_typeof(screen_patterns)='string'"), 100);
  EXPECT_GT(sql().count("zem_app_section WHERE jsonb_typeof(actions)='object'"), 50);
}

TEST_F(ListingEquivalence, TotalsEqualTheOldCount) {
  for (const Filter& filter : filters()) {
    SCOPED_TRACE(filter.what);
    const Cell old_total = sql().value(old_count_sql, params_of(filter));
    EXPECT_EQ(sql().value(std::string(content::screen_search_by_section_count_sql), params_of(filter)), old_total);
    EXPECT_EQ(sql().value(std::string(content::screen_search_count_sql), params_of(filter)), old_total);
  }
  // The cases are not all empty or all alike.
  std::set<Cell> totals;
  for (const Filter& filter : filters()) totals.insert(sql().value(old_count_sql, params_of(filter)));
  EXPECT_GE(totals.size(), 10u);
}

TEST_F(ListingEquivalence, PagesHoldTheOldRowsInTheNewOrder) {
  const std::string new_page_sql(content::screen_search_page_sql);
  for (const Filter& filter : filters()) {
    SCOPED_TRACE(filter.what);
    const std::vector<Cell> params = params_of(filter);
    // Everything at once: the same rows, ordered by time and then id.
    const Rows all_new = sql().rows(new_page_sql, with_page(params, 100000, 0));
    const Rows all_old = sql().rows(old_hits_in_new_order(), with_page(params, 100000, 0));
    ASSERT_EQ(texts(all_new), texts(all_old));

    // Pages at the start, in the middle, across the end and past it: each
    // new page is its slice of the whole, and holds the creation times the
    // old page holds at the same places, so the old statement could have
    // answered it.
    constexpr long size = 37;
    const long count = static_cast<long>(all_new.size());
    for (const long offset : {0L, size, count / 2, std::max(0L, count - 10), count + 5}) {
      SCOPED_TRACE("offset " + std::to_string(offset));
      const Rows page_new = sql().rows(new_page_sql, with_page(params, size, offset));
      const Rows page_old = sql().rows(old_page_sql, with_page(params, size, offset));
      const auto from = all_new.begin() + std::min<long>(offset, static_cast<long>(all_new.size()));
      const auto to = all_new.begin() + std::min<long>(offset + size, static_cast<long>(all_new.size()));
      EXPECT_EQ(texts(page_new), texts(Rows(from, to)));
      EXPECT_EQ(creation_times(page_new), creation_times(page_old));
    }
  }
}

TEST_F(ListingEquivalence, ServiceAnswersWithTheOldTotalAndTheNewPage) {
  // Through the service, which picks the total's statement by the filters and
  // runs it next to the page.
  struct Case {
    const char* query;
    Cell platform;
    Cell name;
    long size;
    long offset;
  };
  const Case cases[] = {
      {"?pageSize=50&pageNo=3", {}, {}, 50, 100},
      {"?name=umen&pageSize=50&pageNo=2", {}, "umen", 50, 50},
      {"?platform=web&name=a&pageSize=10", "web", "a", 10, 0},
      {"?platform=ios&pageSize=100&pageNo=1000", "ios", {}, 100, 99900},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const ApiAnswer answer = get(std::string("/admin/screen/page") + c.query, anonymous);
    ASSERT_EQ(answer.code(), 0) << answer.body;
    const std::vector<Cell> params = {c.platform, c.name, {}, {}};
    const boost::json::object data = envelope(answer).at("data").as_object();
    EXPECT_EQ(std::to_string(data.at("total").as_int64()), sql().value(old_count_sql, params).value());
    const Rows expected =
        sql().rows(std::string(content::screen_search_page_sql), with_page(params, c.size, c.offset));
    const boost::json::array& list = data.at("list").as_array();
    ASSERT_EQ(list.size(), expected.size());
    for (std::size_t i = 0; i < list.size(); ++i)
      EXPECT_EQ(boost::json::parse(expected[i].at(0).value()), list[i]) << i;
  }
}

// ---------------------------------------------------------------------------
// Start-up check of the shipped indexes
// ---------------------------------------------------------------------------

std::vector<std::string> missing_now(const std::shared_ptr<pg::Pool>& pool) {
  return run_async([&pool](boost::asio::any_io_executor) -> boost::asio::awaitable<std::vector<std::string>> {
    co_return must(co_await missing_indexes(pool));
  });
}

TEST_F(ListingEquivalence, StartupCheckListsEveryIndexOfTheFile) {
  // The check's list and sql/indexes.sql name the same indexes.
  std::ifstream file(std::filesystem::path(TARNWICK_SOURCE_DIR) / "sql" / "indexes.sql");
  std::stringstream text;
  text << file.rdbuf();
  const std::string body = text.str();
  const std::regex create(R"(CREATE INDEX IF NOT EXISTS (\w+))");
  std::vector<std::string> in_file;
  for (auto it = std::sregex_iterator(body.begin(), body.end(), create); it != std::sregex_iterator(); ++it)
    in_file.push_back((*it)[1]);
  const std::vector<std::string> checked(shipped_indexes.begin(), shipped_indexes.end());
  EXPECT_EQ(checked, in_file);
  EXPECT_GE(in_file.size(), 15u);
}

TEST_F(ListingEquivalence, StartupCheckNamesADroppedIndex) {
  const std::shared_ptr<pg::Pool>& pool = server_pool();
  EXPECT_EQ(missing_now(pool), std::vector<std::string>{});
  EXPECT_EQ(missing_indexes_warning({}), std::nullopt);

  sql().exec("DROP INDEX zem_screen_live_time_idx");
  sql().exec("ALTER INDEX zem_app_name_trgm RENAME TO zem_app_name_trgm_old");
  const std::vector<std::string> missing = missing_now(pool);
  sql().exec("ALTER INDEX zem_app_name_trgm_old RENAME TO zem_app_name_trgm");
  EXPECT_EQ(missing, (std::vector<std::string>{"zem_app_name_trgm", "zem_screen_live_time_idx"}));
  const std::optional<std::string> warning = missing_indexes_warning(missing);
  ASSERT_TRUE(warning);
  EXPECT_NE(warning->find("zem_app_name_trgm, zem_screen_live_time_idx"), std::string::npos) << *warning;
  EXPECT_NE(warning->find("sql/indexes.sql"), std::string::npos) << *warning;
  EXPECT_EQ(warning->find('\n'), std::string::npos);

  // Running the file again (twice: it is idempotent) restores the index.
  std::ifstream file(std::filesystem::path(TARNWICK_SOURCE_DIR) / "sql" / "indexes.sql");
  std::stringstream text;
  text << file.rdbuf();
  sql().exec(text.str());
  sql().exec(text.str());
  EXPECT_EQ(missing_now(pool), std::vector<std::string>{});

  // An index a failed concurrent build left invalid counts as missing.
  sql().exec("UPDATE pg_index SET indisvalid=false WHERE indexrelid='zem_app_platform_idx'::regclass");
  const std::vector<std::string> invalid = missing_now(pool);
  sql().exec("UPDATE pg_index SET indisvalid=true WHERE indexrelid='zem_app_platform_idx'::regclass");
  EXPECT_EQ(invalid, std::vector<std::string>{"zem_app_platform_idx"});
}

}  // namespace
}  // namespace tarnwick::testing
