#pragma once
// The JSON Schema texts that answer objects, bodies and parameters share, so
// that each reads the same wherever it is declared.

#include <string_view>

namespace tarnwick::api::schema {

inline constexpr std::string_view text = R"json({"type": "string"})json";
inline constexpr std::string_view text_or_null = R"json({"type": ["string", "null"]})json";
inline constexpr std::string_view int64 = R"json({"type": "integer", "format": "int64"})json";
inline constexpr std::string_view integer_or_null = R"json({"type": ["integer", "null"]})json";
inline constexpr std::string_view int64_or_null = R"json({"type": ["integer", "null"], "format": "int64"})json";
inline constexpr std::string_view number_or_null = R"json({"type": ["number", "null"]})json";
inline constexpr std::string_view id = R"json({"$ref": "#/components/schemas/Id"})json";
inline constexpr std::string_view timestamp = R"json({"$ref": "#/components/schemas/Timestamp"})json";
inline constexpr std::string_view json_value = R"json({"$ref": "#/components/schemas/JsonValue"})json";
// A stored document that reads as an empty array when the column is NULL.
inline constexpr std::string_view json_or_empty_array =
    R"json({"$ref": "#/components/schemas/JsonValue", "description": "JSON document; an empty array when none is stored."})json";
// A body value stored as it was sent.
inline constexpr std::string_view json_as_sent =
    R"json({"$ref": "#/components/schemas/JsonValue", "description": "Copied unchanged; null stores a JSON null."})json";

}  // namespace tarnwick::api::schema
