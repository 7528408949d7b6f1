/*
 * Tables of the keys that the create, update and add-version bodies may carry, each with its
 * schema and, where needed, a required flag and a maximum length. The handlers read the keys by
 * their own string literals, so a key renamed or added here must be changed in app_maintenance.cpp
 * as well. `app_update` also passes its table to the length check, which makes a limit there take
 * effect at run time.
 */
#pragma once
// The JSON bodies of the catalogue routes, key by key: the API description's
// request schemas are written from them, and a key that lands in a column of
// limited length is checked against it before the first statement
// (api::over_long_text).

#include "api/route_doc.hpp"
#include "api/schema_text.hpp"

namespace tarnwick::catalogue {

// Creating and changing an app read `status` alike.
inline constexpr api::BodyField app_status = {
    "status", R"json({"type": "integer", "description": "Stored as its low 16 bits; 0 when absent on create."})json"};

// `externalAppId` is left out because creation generates a random one whatever the body says. An
// absent name or platform reads as "" in `app_create` and gets the same 400 as a blank one.
inline constexpr api::BodyField app_create_fields[] = {
    {"allAppCategories", api::schema::json_value},
    {"appCategory", api::schema::text},
    {"appCategoryId", api::schema::int64},
    {"appLogoUrl", api::schema::text},
    {"appTagline", api::schema::text},
    {"companyHqRegion", api::schema::text},
    {"companyStage", api::schema::text},
    {"description", api::schema::text},
    {"name", api::schema::text, true},
    {"platform", api::schema::text, true},
    {"previewScreens", api::schema::json_value},
    {"previewVideoUrl", api::schema::text},
    {"process", api::schema::json_value},
    app_status,
    {"allAppCategoriesIds", R"json({"$ref": "#/components/schemas/JsonValue", "description": "Category ids the category filter of the app page matches; an empty array when absent."})json"},
};
inline constexpr api::BodyKind app_create_request{
    "AppCreateRequest",
    "A new app. `name` and `platform` must be non-empty after trimming. Absent JSON documents "
    "become empty arrays (`process` NULL).",
    app_create_fields};

// The fourth value of `externalAppId` is its length limit, checked before the transaction begins.
// A `status` of 65537 is stored as 1, its low 16 bits.
inline constexpr api::BodyField app_update_fields[] = {
    {"id", api::schema::int64, true},
    {"allAppCategories", api::schema::json_value},
    {"appCategory", api::schema::text},
    {"appCategoryId", api::schema::int64},
    {"appLogoUrl", api::schema::text},
    {"appTagline", api::schema::text},
    {"companyHqRegion", api::schema::text},
    {"companyStage", api::schema::text},
    {"description", api::schema::text},
    {"name", api::schema::text},
    {"platform", api::schema::text},
    {"previewScreens", api::schema::json_value},
    {"previewVideoUrl", api::schema::text},
    {"process", api::schema::json_value},
    app_status,
    {"externalAppId", api::schema::text, false, 64},
};
// An absent key binds SQL NULL, so COALESCE keeps the column; a JSON null is a jsonb value of its
// own, so COALESCE takes it.
inline constexpr api::BodyKind app_update_request{
    "AppUpdateRequest",
    "The app `id` and the keys to change; an absent key leaves its column unchanged (a "
    "JSON-document key sent as null stores null). A change of `name`, `platform` or "
    "`appLogoUrl` is copied to the app's live versions.",
    app_update_fields};

// An absent `appId` is looked up as 0, which answers 404 when no live app has that id.
inline constexpr api::BodyField app_info_create_fields[] = {
    {"appId", api::schema::int64, true},
};
// The version's own id and external version id are generated, not copied.
inline constexpr api::BodyKind app_info_create_request{
    "AppInfoCreateRequest",
    "A new version of the app `appId`; every other value is copied from the app.",
    app_info_create_fields};

// A new body kind must be added to this list by hand.
inline constexpr api::BodyKind request_bodies[] = {app_create_request, app_update_request, app_info_create_request};

}  // namespace tarnwick::catalogue
