#pragma once
// The catalogue-wide screen search: its query record and its two statements,
// both joined from fixed fragments at compile time (every request value is
// bound). The statements are kept exactly as they are; speed comes from
// indexes.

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

// One hit per row: {"appRespVO": app object, "screenRespVO": screen object}.
inline constexpr std::string_view screen_search_select = "SELECT json_build_object('appRespVO',";
inline constexpr std::string_view screen_search_screen_key = ",'screenRespVO',";
inline constexpr std::string_view screen_search_close = ") ";

inline constexpr std::string_view screen_search_count_head = "SELECT COUNT(*) ";
inline constexpr std::string_view screen_search_where = " WHERE ";
inline constexpr std::string_view screen_search_page_tail = " ORDER BY sc.create_time DESC LIMIT $5 OFFSET $6";

// "SELECT COUNT(*) " + join + " WHERE " + filter.
inline constexpr std::string_view screen_search_count_sql =
    api::joined_sql<screen_search_count_head, screen_search_join, screen_search_where, screen_search_filter>;
// The hit object + join + " WHERE " + filter + " ORDER BY sc.create_time DESC LIMIT $5 OFFSET $6".
inline constexpr std::string_view screen_search_page_sql =
    api::joined_sql<screen_search_select, api::app_object_sql, screen_search_screen_key, api::screen_object_sql,
                    screen_search_close, screen_search_join, screen_search_where, screen_search_filter,
                    screen_search_page_tail>;

}  // namespace tarnwick::content
