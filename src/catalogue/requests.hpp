#pragma once
// The JSON bodies of the catalogue routes, key by key: the API description's
// request schemas are written from them, and a key that lands in a column of
// limited length is checked against it before the first statement
// (api::over_long_text).

#include "api/route_doc.hpp"

namespace tarnwick::catalogue {

inline constexpr api::BodyField app_create_fields[] = {
    {"allAppCategories", R"json({"$ref": "#/components/schemas/JsonValue"})json"},
    {"appCategory", R"json({"type": "string"})json"},
    {"appCategoryId", R"json({"type": "integer", "format": "int64"})json"},
    {"appLogoUrl", R"json({"type": "string"})json"},
    {"appTagline", R"json({"type": "string"})json"},
    {"companyHqRegion", R"json({"type": "string"})json"},
    {"companyStage", R"json({"type": "string"})json"},
    {"description", R"json({"type": "string"})json"},
    {"name", R"json({"type": "string"})json", true},
    {"platform", R"json({"type": "string"})json", true},
    {"previewScreens", R"json({"$ref": "#/components/schemas/JsonValue"})json"},
    {"previewVideoUrl", R"json({"type": "string"})json"},
    {"process", R"json({"$ref": "#/components/schemas/JsonValue"})json"},
    {"status", R"json({"type": "integer", "description": "Stored as its low 16 bits; 0 when absent on create."})json"},
    {"allAppCategoriesIds", R"json({"$ref": "#/components/schemas/JsonValue", "description": "Category ids the category filter of the app page matches; an empty array when absent."})json"},
};
inline constexpr api::BodyKind app_create_request{
    "AppCreateRequest",
    "A new app. `name` and `platform` must be non-empty after trimming. Absent JSON documents "
    "become empty arrays (`process` NULL).",
    app_create_fields};

inline constexpr api::BodyField app_update_fields[] = {
    {"id", R"json({"type": "integer", "format": "int64"})json", true},
    {"allAppCategories", R"json({"$ref": "#/components/schemas/JsonValue"})json"},
    {"appCategory", R"json({"type": "string"})json"},
    {"appCategoryId", R"json({"type": "integer", "format": "int64"})json"},
    {"appLogoUrl", R"json({"type": "string"})json"},
    {"appTagline", R"json({"type": "string"})json"},
    {"companyHqRegion", R"json({"type": "string"})json"},
    {"companyStage", R"json({"type": "string"})json"},
    {"description", R"json({"type": "string"})json"},
    {"name", R"json({"type": "string"})json"},
    {"platform", R"json({"type": "string"})json"},
    {"previewScreens", R"json({"$ref": "#/components/schemas/JsonValue"})json"},
    {"previewVideoUrl", R"json({"type": "string"})json"},
    {"process", R"json({"$ref": "#/components/schemas/JsonValue"})json"},
    {"status", R"json({"type": "integer", "description": "Stored as its low 16 bits; 0 when absent on create."})json"},
    {"externalAppId", R"json({"type": "string"})json", false, 64},
};
inline constexpr api::BodyKind app_update_request{
    "AppUpdateRequest",
    "The app `id` and the keys to change; an absent key leaves its column unchanged (a "
    "JSON-document key sent as null stores null). A change of `name`, `platform` or "
    "`appLogoUrl` is copied to the app's live versions.",
    app_update_fields};

inline constexpr api::BodyField app_info_create_fields[] = {
    {"appId", R"json({"type": "integer", "format": "int64"})json", true},
};
inline constexpr api::BodyKind app_info_create_request{
    "AppInfoCreateRequest",
    "A new version of the app `appId`; every other value is copied from the app.",
    app_info_create_fields};

inline constexpr api::BodyKind request_bodies[] = {app_create_request, app_update_request, app_info_create_request};

}  // namespace tarnwick::catalogue
