#pragma once
// The JSON objects the database builds for answers, each defined once and
// composed into the statements that need them (see sql_text.hpp). Every
// fragment names its table by a fixed alias:
//
//   a   zem_app         ai  zem_app_info
//   s   zem_app_section sc  zem_screen
//
// jsonb orders an object's keys by itself, and the answer writer puts them
// in byte order, so the order of the pairs here is free.

#include <string_view>

#include "api/sql_text.hpp"

namespace tarnwick::api {

// One app: `appName` repeats `name`; NULL documents read as empty arrays. The
// owner, category ids, process, audit columns and the deleted flag stay out.
inline constexpr std::string_view app_object_sql =
    "jsonb_build_object('id',a.id,'name',a.name,'appName',a.name,'description',a.description,'status',a.status,"
    "'externalAppId',a.external_app_id,'appCategory',a.app_category,'appLogoUrl',a.app_logo_url,"
    "'appTagline',a.app_tagline,'appCategoryId',a.app_category_id,'companyHqRegion',a.company_hq_region,"
    "'companyStage',a.company_stage,'platform',a.platform,"
    "'previewScreens',COALESCE(a.preview_screens,'[]'::jsonb),"
    "'allAppCategories',COALESCE(a.all_app_categories,'[]'::jsonb),'previewVideoUrl',a.preview_video_url,"
    "'createTime',a.create_time)";

// One screen, every column as stored.
inline constexpr std::string_view screen_object_sql =
    "jsonb_build_object('id',sc.id,'appSectionId',sc.app_section_id,"
    "'orders',sc.orders,'pageUrl',sc.page_url,'hotspotX',sc.hotspot_x,'hotspotY',sc.hotspot_y,"
    "'metadataWidth',sc.metadata_width,'metadataHeight',sc.metadata_height,'pageType',sc.page_type,"
    "'screenId',sc.screen_id,'screenUrl',sc.screen_url,'hotspotType',sc.hotspot_type,"
    "'hotspotWidth',sc.hotspot_width,'hotspotHeight',sc.hotspot_height,'screenElements',sc.screen_elements,"
    "'screenPatterns',sc.screen_patterns,'videoTimestamp',sc.video_timestamp,'createTime',sc.create_time)";

namespace detail {
inline constexpr std::string_view section_object_head =
    "jsonb_build_object('id',s.id,'name',s.name,";
inline constexpr std::string_view section_columns =
    "'orders',s.orders,'videoUrl',s.video_url,'parentAppSectionId',s.parent_app_section_id,"
    "'appInfoId',s.app_info_id,'parentId',s.parent_id,'appSectionId',s.app_section_id,"
    "'screens',COALESCE((SELECT jsonb_agg(";
inline constexpr std::string_view section_screens_tail =
    " ORDER BY sc.orders) FROM zem_screen sc WHERE sc.app_section_id=s.id AND sc.deleted=0),'[]'::jsonb))";
inline constexpr std::string_view actions_as_stored = "'actions',s.actions,";
inline constexpr std::string_view actions_null_as_empty = "'actions',COALESCE(s.actions,'[]'::jsonb),";

inline constexpr std::string_view version_object_head =
    "jsonb_build_object('id',ai.id,'url',ai.url,'appName',ai.app_name,'platform',ai.platform,"
    "'externalAppId',ai.external_app_id,'externalVersionId',ai.external_version_id,'appId',ai.app_id,"
    "'versionId',ai.version_id,";
inline constexpr std::string_view version_columns =
    "'appTagline',ai.app_tagline,'companyHqRegion',ai.company_hq_region,'companyStage',ai.company_stage,"
    "'previewScreens',COALESCE(ai.preview_screens,'[]'::jsonb),"
    "'allAppCategories',COALESCE(ai.all_app_categories,'[]'::jsonb),'previewVideoUrl',ai.preview_video_url,"
    "'createTime',ai.create_time,'appSections',";
inline constexpr std::string_view logo_of_version = "'appLogoUrl',ai.app_logo_url,";
inline constexpr std::string_view logo_of_version_or_app =
    "'appLogoUrl',COALESCE(NULLIF(ai.app_logo_url,''),a.app_logo_url),";
}  // namespace detail

// One section with its live screens in `orders`. Two readings of `actions`
// are in use: app details show the column as stored (JSON null included);
// favourite sections read a NULL column as an empty array.
inline constexpr std::string_view section_object_sql =
    joined_sql<detail::section_object_head, detail::actions_as_stored, detail::section_columns, screen_object_sql,
               detail::section_screens_tail>;
inline constexpr std::string_view section_object_actions_or_empty_sql =
    joined_sql<detail::section_object_head, detail::actions_null_as_empty, detail::section_columns,
               screen_object_sql, detail::section_screens_tail>;

// One version, open at the end: the statement appends the `appSections`
// value and the closing parenthesis. App details fall back to the app's logo
// (joined as `a`) when the version has none; favourite sections show the
// version's own.
inline constexpr std::string_view version_object_open_sql =
    joined_sql<detail::version_object_head, detail::logo_of_version_or_app, detail::version_columns>;
inline constexpr std::string_view version_object_own_logo_open_sql =
    joined_sql<detail::version_object_head, detail::logo_of_version, detail::version_columns>;

}  // namespace tarnwick::api
