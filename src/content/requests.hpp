/*
 * Describes the JSON body of each content route that takes one, as tables fixed at compile time. A
 * field entry holds a key, the schema text of its value and, where they are given, whether the key
 * is required and the longest text it may hold. A body kind joins such a table to a name and a
 * description. The route rows refer to a kind by that name as a string, so a rename has to be made
 * on both sides.
 */
#pragma once
// The JSON bodies of the content routes, key by key: the API description's
// request schemas are written from them, and a key that lands in a column of
// limited length is checked against it before the first statement
// (api::over_long_text).

#include "api/route_doc.hpp"
#include "api/schema_text.hpp"

namespace tarnwick::content {

// The items of `appSections` refer back to SectionNode, so the schema itself sets no limit on how
// deep a tree may go. The two client identifiers are text: 64 characters pass, 65 are refused.
inline constexpr api::BodyField section_node_fields[] = {
    {"actions", R"json({"$ref": "#/components/schemas/JsonValue", "description": "Copied unchanged; an empty array when absent."})json"},
    {"appSectionId", R"json({"type": "string", "description": "The client's own identifier of this section."})json", false, 64},
    {"name", R"json({"type": "string", "description": "Required; trimmed. A live section of the version with the same name is reused instead of inserting another."})json", true},
    {"orders", R"json({"type": "integer", "description": "Position among the version's sections (low 32 bits); 0 when absent."})json"},
    {"parentAppSectionId", R"json({"type": "string", "description": "The client's own identifier of the parent section."})json", false, 64},
    {"videoUrl", api::schema::text},
    {"appSections", R"json({"type": "array", "items": {"$ref": "#/components/schemas/SectionNode"}, "description": "Child sections, created under this one."})json"},
};
// The name is also used as text by the `$ref` of `appSections` and by the create request below, so
// all three have to change together.
inline constexpr api::BodyKind section_node_request{
    "SectionNode",
    "One section of a create request and its children.",
    section_node_fields,
    {},
    false};

// These two keys stand beside the root's own and are given once for the whole tree; a child node
// has neither.
inline constexpr api::BodyField section_create_fields[] = {
    {"appInfoId", R"json({"type": "integer", "format": "int64", "description": "The version every section of the tree belongs to."})json", true},
    {"parentId", R"json({"type": "integer", "format": "int64", "description": "Parent section of the root; none when absent."})json"},
};
// The last value names SectionNode, whose keys the root carries too: `name`, `actions`,
// `appSections` and the rest sit at the same level as `appInfoId`.
inline constexpr api::BodyKind section_create_request{
    "SectionCreateRequest",
    "The root section of a tree created in one transaction.",
    section_create_fields, "SectionNode"};

// There is no `appSections` here, because an update changes a single section and not its subtree.
// The client identifiers keep the limit of 64 they have in a create.
inline constexpr api::BodyField section_update_fields[] = {
    {"id", api::schema::int64, true},
    {"actions", R"json({"$ref": "#/components/schemas/JsonValue", "description": "Copied unchanged; an empty array when absent."})json"},
    {"appSectionId", R"json({"type": "string", "description": "The client's own identifier of this section."})json", false, 64},
    {"name", R"json({"type": "string", "description": "Required; trimmed. A live section of the version with the same name is reused instead of inserting another."})json"},
    {"orders", R"json({"type": "integer", "description": "Position among the version's sections (low 32 bits); 0 when absent."})json"},
    {"parentAppSectionId", R"json({"type": "string", "description": "The client's own identifier of the parent section."})json", false, 64},
    {"videoUrl", api::schema::text},
    {"appInfoId", api::schema::int64},
    {"parentId", api::schema::int64},
};
inline constexpr api::BodyKind section_update_request{
    "SectionUpdateRequest",
    "The section `id` and the keys to change; an absent key leaves its column unchanged "
    "(`actions` sent as null stores null).",
    section_update_fields};

// Both favourite toggles read `type` alike.
inline constexpr api::BodyField favorite_toggle = {
    "type", R"json({"type": "integer", "description": "0 removes the favourite; any other value, or none, adds it."})json"};

// `type` is optional, so {"appId": 7} adds the favourite and {"appId": 7, "type": 0} removes it.
inline constexpr api::BodyField favorite_app_fields[] = {
    {"appId", api::schema::int64, true},
    favorite_toggle,
};
inline constexpr api::BodyKind favorite_app_request{
    "FavoriteAppRequest", "",
    favorite_app_fields};

// `appSectionId` is a 64-bit integer here and in the screen bodies, the section's row id. In the
// section bodies the same key is the client's own text identifier, so the two cannot share an
// entry.
inline constexpr api::BodyField favorite_section_fields[] = {
    {"appSectionId", api::schema::int64, true},
    favorite_toggle,
};
inline constexpr api::BodyKind favorite_section_request{
    "FavoriteSectionRequest", "",
    favorite_section_fields};

// Creating and changing a screen read `orders` alike.
inline constexpr api::BodyField screen_position = {
    "orders", R"json({"type": "integer", "description": "Position in the section (low 32 bits)."})json"};

// Only the low 32 bits of `orders` count: 4294967301, which is 2^32 + 5, means position 5.
inline constexpr api::BodyField screen_create_fields[] = {
    {"appSectionId", api::schema::int64, true},
    screen_position,
    {"pageType", api::schema::text},
    {"pageUrl", api::schema::text},
    {"screenElements", api::schema::json_as_sent},
    {"screenPatterns", api::schema::json_as_sent},
    {"screenUrl", api::schema::text},
    {"videoTimestamp", api::schema::text, false, 64},
};
// With screens at positions 0, 1 and 2, a new one sent with `orders` 1 takes position 1 and the
// old 1 and 2 become 2 and 3.
inline constexpr api::BodyKind screen_create_request{
    "ScreenCreateRequest",
    "A new screen at position `orders` (0 when absent) of its section; the section's screens at "
    "and after that position move one place down. `screenId`, hotspot and metadata keys are "
    "ignored.",
    screen_create_fields};

// The required key moves from `appSectionId` to `id`: the screen is found by its own id, and its
// section is just one more column that may change.
inline constexpr api::BodyField screen_update_fields[] = {
    {"id", api::schema::int64, true},
    {"appSectionId", api::schema::int64},
    screen_position,
    {"pageType", api::schema::text},
    {"pageUrl", api::schema::text},
    {"screenElements", api::schema::json_as_sent},
    {"screenPatterns", api::schema::json_as_sent},
    {"screenUrl", api::schema::text},
    {"videoTimestamp", api::schema::text, false, 64},
};
inline constexpr api::BodyKind screen_update_request{
    "ScreenUpdateRequest",
    "The screen `id` and the keys to change; an absent key leaves its column unchanged.",
    screen_update_fields};

// A kind declared above joins this list only when it is named here.
inline constexpr api::BodyKind request_bodies[] = {section_node_request, section_create_request, section_update_request, favorite_app_request, favorite_section_request, screen_create_request, screen_update_request};

}  // namespace tarnwick::content
