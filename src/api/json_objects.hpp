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

#include <array>
#include <string_view>

#include "api/schema_text.hpp"
#include "api/sql_text.hpp"

namespace tarnwick::api {

// One app: `appName` repeats `name`; NULL documents read as empty arrays. The
// owner, category ids, process, audit columns and the deleted flag stay out.
inline constexpr ObjectKey app_keys[] = {
    {"allAppCategories", "COALESCE(a.all_app_categories,'[]'::jsonb)", schema::json_or_empty_array},
    {"appCategory", "a.app_category", schema::text_or_null},
    {"appCategoryId", "a.app_category_id", schema::int64_or_null},
    {"appLogoUrl", "a.app_logo_url", schema::text_or_null},
    {"appName", "a.name",
     R"json({"type": "string", "description": "The app's name again (same value as `name`)."})json"},
    {"appTagline", "a.app_tagline", schema::text_or_null},
    {"companyHqRegion", "a.company_hq_region", schema::text_or_null},
    {"companyStage", "a.company_stage", schema::text_or_null},
    {"createTime", "a.create_time", schema::timestamp},
    {"description", "a.description", schema::text_or_null},
    {"externalAppId", "a.external_app_id", schema::text_or_null},
    {"id", "a.id", schema::id},
    {"name", "a.name", schema::text},
    {"platform", "a.platform", schema::text_or_null},
    {"previewScreens", "COALESCE(a.preview_screens,'[]'::jsonb)", schema::json_or_empty_array},
    {"previewVideoUrl", "a.preview_video_url", schema::text_or_null},
    {"status", "a.status",
     R"json({"type": ["integer", "null"], "description": "Only status 1 is visible to anonymous callers."})json"},
};
inline constexpr std::string_view app_object_sql = object_sql<app_keys>;
inline constexpr AnswerObject app_object{"App", "One app of the catalogue.", app_keys};

// One screen, every column as stored.
inline constexpr ObjectKey screen_keys[] = {
    {"appSectionId", "sc.app_section_id", schema::id},
    {"createTime", "sc.create_time", schema::timestamp},
    {"hotspotHeight", "sc.hotspot_height", schema::number_or_null},
    {"hotspotType", "sc.hotspot_type", schema::text_or_null},
    {"hotspotWidth", "sc.hotspot_width", schema::number_or_null},
    {"hotspotX", "sc.hotspot_x", schema::number_or_null},
    {"hotspotY", "sc.hotspot_y", schema::number_or_null},
    {"id", "sc.id", schema::id},
    {"metadataHeight", "sc.metadata_height", schema::integer_or_null},
    {"metadataWidth", "sc.metadata_width", schema::integer_or_null},
    {"orders", "sc.orders",
     R"json({"type": "integer", "format": "int32", "description": "Position in the section; screens are listed in ascending order."})json"},
    {"pageType", "sc.page_type", schema::text_or_null},
    {"pageUrl", "sc.page_url", schema::text_or_null},
    {"screenElements", "sc.screen_elements",
     R"json({"$ref": "#/components/schemas/JsonValue", "description": "Free-form JSON (null when never set); the search treats an array as element labels."})json"},
    {"screenId", "sc.screen_id",
     R"json({"type": "string", "description": "Random UUID generated when the screen was created."})json"},
    {"screenPatterns", "sc.screen_patterns",
     R"json({"$ref": "#/components/schemas/JsonValue", "description": "Free-form JSON (null when never set); the search treats an array as pattern labels."})json"},
    {"screenUrl", "sc.screen_url", schema::text_or_null},
    {"videoTimestamp", "sc.video_timestamp", schema::text_or_null},
};
inline constexpr std::string_view screen_object_sql = object_sql<screen_keys>;
inline constexpr AnswerObject screen_object{"Screen", "One screenshot inside a section.", screen_keys};

namespace detail {
inline constexpr std::string_view screens_head = "COALESCE((SELECT json_agg(";
inline constexpr std::string_view screens_tail =
    " ORDER BY sc.orders) FROM zem_screen sc WHERE sc.app_section_id=s.id AND sc.deleted=0),'[]'::json)";
// A section's live screens in `orders`.
inline constexpr std::string_view section_screens_sql = joined_sql<screens_head, screen_object_sql, screens_tail>;

// A section's keys, with one of the two readings of `actions`.
constexpr std::array<ObjectKey, 10> section_keys_with(ObjectKey actions) {
  return {actions,
      {"appInfoId", "s.app_info_id", schema::id},
      {"appSectionId", "s.app_section_id", schema::text_or_null},
      {"id", "s.id", schema::id},
      {"name", "s.name", schema::text},
      {"orders", "s.orders", R"json({"type": "integer", "format": "int32"})json"},
      {"parentAppSectionId", "s.parent_app_section_id", schema::text_or_null},
      {"parentId", "s.parent_id", schema::int64_or_null},
      {"screens", section_screens_sql, R"json({"type": "array", "items": {"$ref": "#/components/schemas/Screen"}, "description": "The section's live screens by `orders`."})json"},
      {"videoUrl", "s.video_url", schema::text_or_null}};
}

// A version's keys but `appSections`, with one of the two readings of its logo.
constexpr std::array<ObjectKey, 16> version_keys_with(ObjectKey logo) {
  return {{{"allAppCategories", "COALESCE(ai.all_app_categories,'[]'::jsonb)", schema::json_value},
      {"appId", "ai.app_id", schema::id},
      logo,
      {"appName", "ai.app_name", schema::text},
      {"appTagline", "ai.app_tagline", schema::text_or_null},
      {"companyHqRegion", "ai.company_hq_region", schema::text_or_null},
      {"companyStage", "ai.company_stage", schema::text_or_null},
      {"createTime", "ai.create_time", schema::timestamp},
      {"externalAppId", "ai.external_app_id", schema::text},
      {"externalVersionId", "ai.external_version_id", schema::text},
      {"id", "ai.id", schema::id},
      {"platform", "ai.platform", schema::text},
      {"previewScreens", "COALESCE(ai.preview_screens,'[]'::jsonb)", schema::json_value},
      {"previewVideoUrl", "ai.preview_video_url", schema::text_or_null},
      {"url", "ai.url", schema::text_or_null},
      {"versionId", "ai.version_id", schema::text_or_null}}};
}
inline constexpr std::string_view logo_schema = schema::text_or_null;
inline constexpr std::string_view app_sections_entry = "'appSections',";
}  // namespace detail

// One category, its table unaliased; NULL documents read as empty.
inline constexpr ObjectKey category_keys[] = {
    {"contentCountsJson", "COALESCE(content_counts_json,'{}'::jsonb)",
     R"json({"$ref": "#/components/schemas/JsonValue", "description": "JSON document; an empty object when none is stored."})json"},
    {"createTime", "create_time",
     R"json({"anyOf": [{"$ref": "#/components/schemas/Timestamp"}, {"type": "null"}]})json"},
    {"definition", "definition", schema::text_or_null},
    {"displayName", "display_name", schema::text_or_null},
    {"exampleScreensJson", "COALESCE(example_screens_json,'[]'::jsonb)", schema::json_or_empty_array},
    {"hidden", "hidden", schema::integer_or_null},
    {"id", "id", schema::id},
    {"orderNum", "order_num", schema::integer_or_null},
    {"parentId", "parent_id", schema::int64_or_null},
    {"platformType", "platform_type", schema::text_or_null},
    {"route", "route", schema::text_or_null},
    {"slug", "slug", schema::text_or_null},
    {"synonyms", "COALESCE(synonyms,'[]'::jsonb)", schema::json_or_empty_array},
};
inline constexpr std::string_view category_object_sql = object_sql<category_keys>;
inline constexpr AnswerObject category_object{"Category", "One app category (hidden ones included).", category_keys};

// One section with its live screens in `orders`. Two readings of `actions`
// are in use: app details show the column as stored (JSON null included);
// favourite sections read a NULL column as an empty array.
inline constexpr auto section_keys = detail::section_keys_with({"actions", "s.actions", R"json({"$ref": "#/components/schemas/JsonValue", "description": "Free-form JSON, usually an array of action labels."})json"});
inline constexpr auto section_actions_or_empty_keys = detail::section_keys_with({"actions", "COALESCE(s.actions,'[]'::jsonb)", R"json({"$ref": "#/components/schemas/JsonValue", "description": "Free-form JSON, usually an array of action labels."})json"});
inline constexpr std::string_view section_object_sql = object_sql<section_keys>;
inline constexpr std::string_view section_object_actions_or_empty_sql = object_sql<section_actions_or_empty_keys>;
inline constexpr AnswerObject section_object{
    "Section",
    "One section (flow) of an app version with its live screens. The tree is given by `parentId`, not by nesting.",
    section_keys};

// One version, open at the end: the statement appends the `appSections`
// value (its last key, out of byte order) and the closing parenthesis. App
// details fall back to the app's logo (joined as `a`) when the version has
// none; favourite sections show the version's own.
inline constexpr auto version_keys = detail::version_keys_with(
    {"appLogoUrl", "COALESCE(NULLIF(ai.app_logo_url,''),a.app_logo_url)", detail::logo_schema});
inline constexpr auto version_own_logo_keys =
    detail::version_keys_with({"appLogoUrl", "ai.app_logo_url", detail::logo_schema});
inline constexpr std::string_view version_object_open_sql =
    joined_sql<object_open_sql<version_keys>, detail::app_sections_entry>;
inline constexpr std::string_view version_object_own_logo_open_sql =
    joined_sql<object_open_sql<version_own_logo_keys>, detail::app_sections_entry>;
inline constexpr AnswerObject version_object{
    "Version",
    "One live version of an app with all its live sections (a flat list by `orders`); `appLogoUrl` falls back to "
    "the app's logo when the version has none.",
    version_keys,
    {"appSections", "", R"json({"type": "array", "items": {"$ref": "#/components/schemas/Section"}})json"}};
inline constexpr AnswerObject favorite_entry_object{
    "FavoriteEntry",
    "A favourite section, given as its app version carrying that one section.",
    version_own_logo_keys,
    {"appSections", "",
     R"json({"type": "array", "items": {"$ref": "#/components/schemas/Section"}, "minItems": 1, "maxItems": 1, "description": "Exactly the favourite section."})json"}};

// The objects declared key by key, for the API description.
inline constexpr AnswerObject answer_objects[] = {app_object,     screen_object,  category_object,
                                                  section_object, version_object, favorite_entry_object};

}  // namespace tarnwick::api
