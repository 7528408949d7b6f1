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
inline constexpr std::string_view screen_search_join = R"sql(FROM zem_screen s
        JOIN zem_app_section sec ON sec.id=s.app_section_id AND sec.deleted=0
        JOIN zem_app_info ai ON ai.id=sec.app_info_id AND ai.deleted=0
        JOIN zem_app a ON a.id=ai.app_id AND a.deleted=0)sql";

// $1 platform, $2 name (ILIKE pattern), $3 category label, $4 category type.
inline constexpr std::string_view screen_search_filter = R"sql(s.deleted=0
        AND ($1::text IS NULL OR a.platform=$1)
        AND ($2::text IS NULL OR a.name ILIKE '%'||$2||'%')
        AND ($3::text IS NULL OR
             ($4::int IS NULL AND ((jsonb_typeof(s.screen_patterns)='array' AND s.screen_patterns @> jsonb_build_array($3::text)) OR (jsonb_typeof(s.screen_elements)='array' AND s.screen_elements @> jsonb_build_array($3::text)))) OR
             ($4=1 AND jsonb_typeof(s.screen_patterns)='array' AND s.screen_patterns @> jsonb_build_array($3::text)) OR
             ($4=2 AND jsonb_typeof(s.screen_elements)='array' AND s.screen_elements @> jsonb_build_array($3::text)) OR
             ($4=3 AND jsonb_typeof(sec.actions)='array' AND sec.actions @> jsonb_build_array($3::text))))sql";

// One hit per row: {"screenRespVO": screen object, "appRespVO": app object}.
// It ends with one space after the closing parentheses, before the join.
inline constexpr std::string_view screen_search_head = R"sql(SELECT jsonb_build_object(
        'screenRespVO',jsonb_build_object('id',s.id,'appSectionId',s.app_section_id,'orders',s.orders,'pageUrl',s.page_url,'hotspotX',s.hotspot_x,'hotspotY',s.hotspot_y,'metadataWidth',s.metadata_width,'metadataHeight',s.metadata_height,'pageType',s.page_type,'screenId',s.screen_id,'screenUrl',s.screen_url,'hotspotType',s.hotspot_type,'hotspotWidth',s.hotspot_width,'hotspotHeight',s.hotspot_height,'screenElements',s.screen_elements,'screenPatterns',s.screen_patterns,'videoTimestamp',s.video_timestamp,'createTime',s.create_time),
        'appRespVO',jsonb_build_object('id',a.id,'name',a.name,'appName',a.name,'description',a.description,'status',a.status,'externalAppId',a.external_app_id,'appCategory',a.app_category,'appCategoryId',a.app_category_id,'companyHqRegion',a.company_hq_region,'companyStage',a.company_stage,'platform',a.platform,'previewScreens',COALESCE(a.preview_screens,'[]'::jsonb),'allAppCategories',COALESCE(a.all_app_categories,'[]'::jsonb),'previewVideoUrl',a.preview_video_url,'appLogoUrl',a.app_logo_url,'appTagline',a.app_tagline,'createTime',a.create_time)) )sql";

inline constexpr std::string_view screen_search_count_head = "SELECT COUNT(*) ";
inline constexpr std::string_view screen_search_where = " WHERE ";
inline constexpr std::string_view screen_search_page_tail = " ORDER BY s.create_time DESC LIMIT $5 OFFSET $6";

// "SELECT COUNT(*) " + join + " WHERE " + filter.
inline constexpr std::string_view screen_search_count_sql =
    api::joined_sql<screen_search_count_head, screen_search_join, screen_search_where, screen_search_filter>;
// head + join + " WHERE " + filter + " ORDER BY s.create_time DESC LIMIT $5 OFFSET $6".
inline constexpr std::string_view screen_search_page_sql =
    api::joined_sql<screen_search_head, screen_search_join, screen_search_where, screen_search_filter,
                          screen_search_page_tail>;

}  // namespace tarnwick::content
