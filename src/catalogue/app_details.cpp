// One app's live versions, newest first, each with all of its live sections
// as one flat list ordered by `orders` and each section's live screens in
// `orders`: the whole tree from a single statement, so it is one consistent
// snapshot. The app row is joined only for the logo a version lacks; the
// app's own deleted flag and status are not consulted.

#include "catalogue/endpoints.hpp"
#include "api/listing.hpp"
#include "catalogue/query_records.hpp"
#include "api/db_failure.hpp"

namespace tarnwick::catalogue {

namespace {

constexpr std::string_view app_details_sql =
    "SELECT jsonb_build_object('id',ai.id,'url',ai.url,'appName',ai.app_name,'platform',ai.platform,"
    "'externalAppId',ai.external_app_id,'externalVersionId',ai.external_version_id,'appId',ai.app_id,"
    "'versionId',ai.version_id,'appLogoUrl',COALESCE(NULLIF(ai.app_logo_url,''),a.app_logo_url),"
    "'appTagline',ai.app_tagline,'companyHqRegion',ai.company_hq_region,'companyStage',ai.company_stage,"
    "'previewScreens',COALESCE(ai.preview_screens,'[]'::jsonb),"
    "'allAppCategories',COALESCE(ai.all_app_categories,'[]'::jsonb),'previewVideoUrl',ai.preview_video_url,"
    "'createTime',ai.create_time,"
    "'appSections',COALESCE((SELECT jsonb_agg(jsonb_build_object('id',s.id,'name',s.name,'actions',s.actions,"
    "'orders',s.orders,'videoUrl',s.video_url,'parentAppSectionId',s.parent_app_section_id,"
    "'appInfoId',s.app_info_id,'parentId',s.parent_id,'appSectionId',s.app_section_id,"
    "'screens',COALESCE((SELECT jsonb_agg(jsonb_build_object('id',sc.id,'appSectionId',sc.app_section_id,"
    "'orders',sc.orders,'pageUrl',sc.page_url,'hotspotX',sc.hotspot_x,'hotspotY',sc.hotspot_y,"
    "'metadataWidth',sc.metadata_width,'metadataHeight',sc.metadata_height,'pageType',sc.page_type,"
    "'screenId',sc.screen_id,'screenUrl',sc.screen_url,'hotspotType',sc.hotspot_type,"
    "'hotspotWidth',sc.hotspot_width,'hotspotHeight',sc.hotspot_height,'screenElements',sc.screen_elements,"
    "'screenPatterns',sc.screen_patterns,'videoTimestamp',sc.video_timestamp,'createTime',sc.create_time) "
    "ORDER BY sc.orders) FROM zem_screen sc WHERE sc.app_section_id=s.id AND sc.deleted=0),'[]'::jsonb)) "
    "ORDER BY s.orders) FROM zem_app_section s WHERE s.app_info_id=ai.id AND s.deleted=0),'[]'::jsonb)) "
    "FROM zem_app_info ai LEFT JOIN zem_app a ON a.id=ai.app_id AND a.deleted=0 WHERE ai.app_id=$1 AND "
    "ai.deleted=0 ORDER BY ai.create_time DESC";

}  // namespace

Result app_details(Context& ctx, const AppDetailsQuery& query, api::Anonymous) {
  auto params = pg::params(query.app_id);
  auto versions = co_await api::query_json_array(ctx.pool, app_details_sql, params);
  if (!versions) co_return database_failure(versions.error());
  co_return ApiResponse::ok(std::move(*versions));
}

}  // namespace tarnwick::catalogue
