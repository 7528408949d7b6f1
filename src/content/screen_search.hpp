#pragma once
// The catalogue-wide screen search: its query record and its statements,
// joined from fixed fragments at compile time (every request value is
// bound). The total and the page are separate statements; the first page
// runs beside its total on a pooled connection of its own, a later one only
// when it does not lie past the total.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "api/paging.hpp"
#include "api/json_objects.hpp"
#include "api/sql_text.hpp"
#include "host/exchange.hpp"

namespace tarnwick::content {

struct ScreenPageQuery {
  api::PageParams paging;  // `pageNo`, `pageSize`
  std::optional<std::string> platform;
  std::optional<std::string> name;
  std::optional<std::string> category_id;  // decimal text; anything else means no category
  std::optional<std::int32_t> category_type;

  static constexpr api::QueryParam platform_param{
      .name = "platform", .description = "Only screens of apps whose platform equals this text exactly."};
  static constexpr api::QueryParam name_param{
      .name = "name",
      .description =
          "Only screens of apps whose name contains this text, ignoring case (% and _ act as wildcards)."};
  static constexpr api::QueryParam category_id_param{
      .name = "categoryId",
      .description = "A decimal category id: its display name becomes the label to search; a missing or deleted "
                     "category gives an empty page. A value that is not an integer means no label."};
  static constexpr api::QueryParam category_type_param{
      .name = "categoryType",
      .type = api::QueryType::int32,
      .description = "Where the label must be: absent = the screen's patterns or elements, 1 = patterns, 2 = "
                     "elements, 3 = the section's actions, anything else = nowhere."};
  static constexpr api::QueryParam query_params[] = {api::page_no_param, api::page_size_param, platform_param,
                                                     name_param, category_id_param, category_type_param};

  static constexpr http::BodyMode body = http::BodyMode::skip;
  static std::expected<ScreenPageQuery, http::Response> read(const http::ReadRequest& request);
};

// Screens joined to their live section, live version and live app.
inline constexpr std::string_view screen_search_join = R"sql(FROM zem_screen sc
        JOIN zem_app_section sec ON sec.id=sc.app_section_id AND sec.deleted=0
        JOIN zem_app_info ai ON ai.id=sec.app_info_id AND ai.deleted=0
        JOIN zem_app a ON a.id=ai.app_id AND a.deleted=0)sql";

// $1 platform, $2 name (ILIKE pattern), $3 category label, $4 category type.
inline constexpr std::string_view screen_search_filter = R"sql(sc.deleted=0
        AND ($1::text IS NULL OR a.platform=$1)
        AND ($2::text IS NULL OR a.name ILIKE '%'||$2||'%')
        AND ($3::text IS NULL OR
             ($4::int IS NULL AND ((jsonb_typeof(sc.screen_patterns)='array' AND sc.screen_patterns @> jsonb_build_array($3::text)) OR (jsonb_typeof(sc.screen_elements)='array' AND sc.screen_elements @> jsonb_build_array($3::text)))) OR
             ($4=1 AND jsonb_typeof(sc.screen_patterns)='array' AND sc.screen_patterns @> jsonb_build_array($3::text)) OR
             ($4=2 AND jsonb_typeof(sc.screen_elements)='array' AND sc.screen_elements @> jsonb_build_array($3::text)) OR
             ($4=3 AND jsonb_typeof(sec.actions)='array' AND sec.actions @> jsonb_build_array($3::text))))sql";

// The same filter split by table, for the count grouped by section: the label
// condition on the screen (true when the label is on the section's actions,
// type 3) and the one on the section (true unless type 3). Their conjunction
// is the label condition above for every value of $3 and $4. Here the
// label's one-element array is an uncorrelated subquery, built once per
// statement rather than for each of the many rows the total visits (the page
// keeps the plain call: the planner's guess of its selectivity is what makes
// it read the page off the time index).
inline constexpr std::string_view screen_search_screen_filter = R"sql(sc.deleted=0
        AND ($3::text IS NULL OR
             ($4::int IS NULL AND ((jsonb_typeof(sc.screen_patterns)='array' AND sc.screen_patterns @> (SELECT jsonb_build_array($3::text))) OR (jsonb_typeof(sc.screen_elements)='array' AND sc.screen_elements @> (SELECT jsonb_build_array($3::text))))) OR
             ($4=1 AND jsonb_typeof(sc.screen_patterns)='array' AND sc.screen_patterns @> (SELECT jsonb_build_array($3::text))) OR
             ($4=2 AND jsonb_typeof(sc.screen_elements)='array' AND sc.screen_elements @> (SELECT jsonb_build_array($3::text))) OR
             $4=3))sql";
inline constexpr std::string_view screen_search_section_filter = R"sql(($1::text IS NULL OR a.platform=$1)
        AND ($2::text IS NULL OR a.name ILIKE '%'||$2||'%')
        AND ($3::text IS NULL OR $4 IS DISTINCT FROM 3 OR (jsonb_typeof(sec.actions)='array' AND sec.actions @> (SELECT jsonb_build_array($3::text)))))sql";

// One hit per row: {"appRespVO": app object, "screenRespVO": screen object}.
inline constexpr std::string_view screen_search_select = "SELECT json_build_object('appRespVO',";
inline constexpr std::string_view screen_search_screen_key = ",'screenRespVO',";
inline constexpr std::string_view screen_search_close = ") ";

inline constexpr std::string_view screen_search_count_head = "SELECT COUNT(*) ";
inline constexpr std::string_view screen_search_where = " WHERE ";

// The total when a name narrows the apps: the planner starts from the few
// matching apps and walks down to their screens.
// "SELECT COUNT(*) " + join + " WHERE " + filter.
inline constexpr std::string_view screen_search_count_sql =
    api::joined_sql<screen_search_count_head, screen_search_join, screen_search_where, screen_search_filter>;

// The total otherwise: the matching live screens are counted per section
// first (an index-only pass over the live screens when no label is asked
// for), so only one row per section meets the joins.
inline constexpr std::string_view screen_search_by_section_count_head =
    R"sql(SELECT COALESCE(SUM(per.n),0)::bigint FROM (SELECT sc.app_section_id, COUNT(*) AS n FROM zem_screen sc
        WHERE )sql";
inline constexpr std::string_view screen_search_by_section_count_join = R"sql(
        GROUP BY sc.app_section_id) per
        JOIN zem_app_section sec ON sec.id=per.app_section_id AND sec.deleted=0
        JOIN zem_app_info ai ON ai.id=sec.app_info_id AND ai.deleted=0
        JOIN zem_app a ON a.id=ai.app_id AND a.deleted=0
        WHERE )sql";
inline constexpr std::string_view screen_search_by_section_count_sql =
    api::joined_sql<screen_search_by_section_count_head, screen_search_screen_filter,
                    screen_search_by_section_count_join, screen_search_section_filter>;

// The page: the hits are chosen, ordered and cut to the page first by id
// alone, and only the page's rows are turned into JSON. Ties in the creation
// time are broken by the screen id, newest first, so pages never overlap.
inline constexpr std::string_view screen_search_hits_head = R"sql(FROM (SELECT sc.id AS screen_id, a.id AS app_id, sc.create_time AS sort_time )sql";
inline constexpr std::string_view screen_search_hits_tail = R"sql( ORDER BY sc.create_time DESC, sc.id DESC LIMIT $5 OFFSET $6) hit
        JOIN zem_screen sc ON sc.id=hit.screen_id
        JOIN zem_app a ON a.id=hit.app_id
        ORDER BY hit.sort_time DESC, hit.screen_id DESC)sql";
// The hit object + "FROM (SELECT ids " + join + " WHERE " + filter + order and
// page + ") hit" joined back to its screen and app, in page order.
inline constexpr std::string_view screen_search_page_sql =
    api::joined_sql<screen_search_select, api::app_object_sql, screen_search_screen_key, api::screen_object_sql,
                    screen_search_close, screen_search_hits_head, screen_search_join, screen_search_where,
                    screen_search_filter, screen_search_hits_tail>;

}  // namespace tarnwick::content
