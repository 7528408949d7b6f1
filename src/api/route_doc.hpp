#pragma once
// What the API description says about one route, written next to its row.
//
// The rest of a route's operation follows from the row itself: the handler's
// name is the operationId, its input type decides the request body, the
// answers of unreadable input and the query parameters (a query record's
// query_params), its caller type the security requirement;
// the failure table, the envelope's `code` and `msg` schema and
// `x-failures` are built from `failures`. The JSON texts below are parsed
// when the document is written (tests/openapi checks the result).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "api/failure.hpp"

namespace tarnwick::api {

// One way a route's answer fails: the envelope's code and msg ("{N}" stands
// for a whole number the message carries), and when it happens.
struct FailureCase {
  Failure failure;  // from its feature's table (src/<feature>/failures.hpp)
  std::string_view when;
};

struct RouteDoc {
  std::string_view tag;
  std::string_view summary;
  std::string_view description = {};  // prose; the failure table follows it
  std::span<const FailureCase> failures = {};
  std::string_view request = {};         // JSON media type object of the body
  std::string_view request_schema = {};  // or just the body's schema, by its name in components/schemas
  std::string_view data = {};            // JSON schema of a success's `data`
  std::string_view data_schema = {};     // or that schema by its name in components/schemas
  std::string_view answer_headers = {};  // JSON object: more headers of the envelope answer (a mount: of all its answers)
  std::string_view security = {};        // JSON array, when not the caller type's
  std::string_view paths = {};           // a mount: its JSON path items, by path (HEAD derived from GET)
};

// One key of a query record, as its reader reads it and the API description
// gives it: a shared one is described once in components/parameters.
enum class QueryType : std::uint8_t { text, int32, int64 };
struct QueryParam {
  std::string_view name;
  QueryType type = QueryType::text;
  bool required = false;
  std::string_view description = {};
  std::string_view shared = {};  // the name in components/parameters
};

// What the request body of a route is, as its input type reads it.
enum class InputKind : std::uint8_t { none, query, json, login_json, multipart };
// Who may call a route, as its caller type asks.
enum class Access : std::uint8_t { anonymous, optional, signed_in };

// One key of a JSON body: its JSON schema, whether the handler requires it,
// and the length of the varchar column it lands in (0: none).
struct BodyField {
  std::string_view key;
  std::string_view schema;  // JSON, without maxLength
  bool required = false;
  std::size_t max_chars = 0;
};

// A JSON body as the API description names it (components/schemas); its
// keys are read one by one by the handler, which also checks the lengths.
struct BodyKind {
  std::string_view name;
  std::string_view description;
  std::span<const BodyField> fields;
  std::string_view extends = {};  // a BodyKind whose keys it has too
  // Read by the JSON body keys (host/json/body_keys.hpp), whose lenient rule
  // the description then states; false for a body checked as a whole.
  bool keys_read_one_by_one = true;
};

// A schema of components/schemas, by name.
struct NamedSchema {
  std::string_view name;
  std::string_view schema;  // JSON
};

}  // namespace tarnwick::api
