#pragma once
// The JSON objects the database builds for answers, each defined once and
// composed into the statements that need them (see sql_text.hpp). Every
// fragment names its table by a fixed alias:
//
//   a   zem_app         ai  zem_app_info
//   s   zem_app_section sc  zem_screen
//
// The objects are built as json, not jsonb, with their keys listed in byte
// order: the database then sends them in the order clients expect, and the
// answer writer (which puts every object in byte order) only checks them.
// jsonb would store each one and send its keys shortest first. Values nested
// from jsonb columns keep the jsonb order and are sorted by the writer; a
// json value passed to a jsonb function is turned into jsonb and loses its
// order, so objects nest with json_agg and json_build_array. Numbers, text
// and times read the same either way.

#include <string_view>

#include "api/sql_text.hpp"

namespace tarnwick::api {

// One app: `appName` repeats `name`; NULL documents read as empty arrays. The
// owner, category ids, process, audit columns and the deleted flag stay out.
inline constexpr std::string_view app_object_sql =
    "json_build_object('allAppCategories',COALESCE(a.all_app_categories,'[]'::jsonb),'appCategory',a.app_category,"
    "'appCategoryId',a.app_category_id,'appLogoUrl',a.app_logo_url,'appName',a.name,'appTagline',a.app_tagline,"
    "'companyHqRegion',a.company_hq_region,'companyStage',a.company_stage,'createTime',a.create_time,"
    "'description',a.description,'externalAppId',a.external_app_id,'id',a.id,'name',a.name,'platform',a.platform,"
    "'previewScreens',COALESCE(a.preview_screens,'[]'::jsonb),'previewVideoUrl',a.preview_video_url,"
    "'status',a.status)";

// One screen, every column as stored.
inline constexpr std::string_view screen_object_sql =
    "json_build_object('appSectionId',sc.app_section_id,'createTime',sc.create_time,'hotspotHeight',sc.hotspot_height,"
    "'hotspotType',sc.hotspot_type,'hotspotWidth',sc.hotspot_width,'hotspotX',sc.hotspot_x,'hotspotY',sc.hotspot_y,"
    "'id',sc.id,'metadataHeight',sc.metadata_height,'metadataWidth',sc.metadata_width,'orders',sc.orders,"
    "'pageType',sc.page_type,'pageUrl',sc.page_url,'screenElements',sc.screen_elements,'screenId',sc.screen_id,"
    "'screenPatterns',sc.screen_patterns,'screenUrl',sc.screen_url,'videoTimestamp',sc.video_timestamp)";

namespace detail {
inline constexpr std::string_view section_object_head = "json_build_object(";
inline constexpr std::string_view actions_as_stored = "'actions',s.actions,";
inline constexpr std::string_view actions_null_as_empty = "'actions',COALESCE(s.actions,'[]'::jsonb),";
inline constexpr std::string_view section_columns =
    "'appInfoId',s.app_info_id,'appSectionId',s.app_section_id,'id',s.id,'name',s.name,'orders',s.orders,"
    "'parentAppSectionId',s.parent_app_section_id,'parentId',s.parent_id,'screens',COALESCE((SELECT json_agg(";
inline constexpr std::string_view section_screens_tail =
    " ORDER BY sc.orders) FROM zem_screen sc WHERE sc.app_section_id=s.id AND sc.deleted=0),'[]'::json),"
    "'videoUrl',s.video_url)";

// `appSections` comes last, out of order: the statement appends its value.
inline constexpr std::string_view version_object_head =
    "json_build_object('allAppCategories',COALESCE(ai.all_app_categories,'[]'::jsonb),'appId',ai.app_id,";
inline constexpr std::string_view logo_of_version = "'appLogoUrl',ai.app_logo_url,";
inline constexpr std::string_view logo_of_version_or_app =
    "'appLogoUrl',COALESCE(NULLIF(ai.app_logo_url,''),a.app_logo_url),";
inline constexpr std::string_view version_columns =
    "'appName',ai.app_name,'appTagline',ai.app_tagline,'companyHqRegion',ai.company_hq_region,"
    "'companyStage',ai.company_stage,'createTime',ai.create_time,'externalAppId',ai.external_app_id,"
    "'externalVersionId',ai.external_version_id,'id',ai.id,'platform',ai.platform,"
    "'previewScreens',COALESCE(ai.preview_screens,'[]'::jsonb),'previewVideoUrl',ai.preview_video_url,"
    "'url',ai.url,'versionId',ai.version_id,'appSections',";
}  // namespace detail

// One category, its table unaliased; NULL documents read as empty.
inline constexpr std::string_view category_object_sql =
    "json_build_object('contentCountsJson',COALESCE(content_counts_json,'{}'::jsonb),'createTime',create_time,"
    "'definition',definition,'displayName',display_name,"
    "'exampleScreensJson',COALESCE(example_screens_json,'[]'::jsonb),'hidden',hidden,'id',id,'orderNum',order_num,"
    "'parentId',parent_id,'platformType',platform_type,'route',route,'slug',slug,"
    "'synonyms',COALESCE(synonyms,'[]'::jsonb))";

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
