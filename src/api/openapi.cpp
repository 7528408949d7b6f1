/*
 * Builds the API description as OpenAPI 3.1 text from the route table, the declared schemas and
 * two fixed JSON texts. The texts are parsed into Node trees, operations are generated from the
 * routes, and write prints the finished tree with its members in insertion order. The order of
 * steps in openapi_document matters: preflights are made before the host's and the mounts' paths
 * join, HEAD twins are copied after the mount headers are in, and shared headers come last.
 * References into a Node stay valid just until that node gains another member, which shapes much
 * of the code.
 */
#include "api/openapi.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <utility>
#include <vector>

#include "api/json_objects.hpp"
#include "host/json/document.hpp"
#include "host/json/text.hpp"

namespace tarnwick::api {

namespace {

// A JSON value that keeps its members in the order they were added, as the
// document is read by people.
struct Node {
  // Object is the default, so a plain Node{} prints as {} and can be filled through operator[] at
  // once.
  json::Kind kind = json::Kind::object;
  std::string text;  // a number's literal, a string's contents, "true"/"false"
  // Runs parallel to values in an object: keys[i] names values[i], so both must grow and shrink
  // together. An array leaves it empty.
  std::vector<std::string> keys;
  std::vector<Node> values;  // an object's (beside keys) or an array's

  // Finds the member or appends an empty object under that key, so a chain such as
  // op["responses"]["200"] creates the levels it passes through. The returned reference points
  // into a vector: adding another key to the same node may move the values and leave it dangling.
  // The search is linear, which keeps insertion order without a second index.
  Node& operator[](std::string_view key) {
    for (std::size_t i = 0; i < keys.size(); ++i)
      if (keys[i] == key) return values[i];
    keys.emplace_back(key);
    return values.emplace_back();
  }
  // Looks a key up without creating it, unlike operator[]; null means absent. The pointer has the
  // same short life as a reference from operator[].
  const Node* find(std::string_view key) const {
    for (std::size_t i = 0; i < keys.size(); ++i)
      if (keys[i] == key) return &values[i];
    return nullptr;
  }
  // For arrays: it adds no key, and write reads keys[i] for every value of an object. The returned
  // reference lasts until the next push.
  Node& push(Node value) { return values.emplace_back(std::move(value)); }
};

Node string(std::string_view text) { return Node{json::Kind::string, std::string(text), {}, {}}; }
// Held as decimal text, since write copies a number's literal straight to the output.
Node number(long long value) { return Node{json::Kind::number, std::to_string(value), {}, {}}; }
Node array() { return Node{json::Kind::array, {}, {}, {}}; }
Node boolean(bool value) { return Node{json::Kind::boolean, value ? "true" : "false", {}, {}}; }
Node ref_to(std::string_view target) {
  Node node;
  node["$ref"] = string(target);
  return node;
}
Node schema_ref(std::string_view name) { return ref_to("#/components/schemas/" + std::string(name)); }

// Copies a parsed view into a Node tree, recursing through arrays and objects. Numbers and
// booleans keep their raw text, so a literal is printed as it was declared; strings go in by value
// and are quoted again by write. A null needs no text, because write prints the word from the kind
// alone.
Node from_view(const json::View& view) {
  Node node{view.kind(), {}, {}, {}};
  switch (view.kind()) {
    case json::Kind::null:
      break;
    case json::Kind::boolean:
    case json::Kind::number:
      node.text = view.raw();
      break;
    case json::Kind::string:
      node.text = view.string_value();
      break;
    case json::Kind::array:
      for (const json::View element : view.elements()) node.push(from_view(element));
      break;
    case json::Kind::object:
      // Appends directly instead of going through operator[], so members stay in the order the
      // view gives them and no search is made for each one.
      for (const json::Member member : view.members()) {
        node.keys.push_back(member.key.string_value());
        node.values.push_back(from_view(member.value));
      }
      break;
  }
  return node;
}

// The declarations' JSON texts are written in this repository and checked
// by the tests; a broken one stops the program at once, naming itself.
Node parse(std::string_view text) {
  auto document = json::Document::parse(std::string(text));
  if (!document) {
    // The text is a string_view with no promised terminator, so its length is passed as the
    // precision of %.*s, which must be an int.
    std::fprintf(stderr, "openapi: a declared JSON text does not parse: %s\n%.*s\n", document.error().c_str(),
                 static_cast<int>(text.size()), text.data());
    std::abort();
  }
  // The tree copies all its text into its own strings, so it outlives the document, which ends
  // with this call.
  return from_view(document->root());
}

// Two spaces per level, one member or element per line.
void write(std::string& out, const Node& node, int depth) {
  // Starts a line at the given level: level 2 gives a line break and four spaces.
  const auto newline = [&out](int level) {
    out += '\n';
    out.append(static_cast<std::size_t>(level) * 2, ' ');
  };
  switch (node.kind) {
    case json::Kind::null: out += "null"; return;
    case json::Kind::boolean:
    case json::Kind::number: out += node.text; return;
    case json::Kind::string: json::append_quoted(out, node.text); return;
    case json::Kind::array:
    case json::Kind::object: break;
  }
  const bool object = node.kind == json::Kind::object;
  // Empty containers stay on one line as {} or []; without this return they would be printed with
  // a line break between the brackets.
  if (node.values.empty()) {
    out += object ? "{}" : "[]";
    return;
  }
  out += object ? '{' : '[';
  for (std::size_t i = 0; i < node.values.size(); ++i) {
    if (i > 0) out += ',';
    // Children sit one level deeper than their container, while the closing bracket goes back to
    // the container's own depth.
    newline(depth + 1);
    if (object) {
      json::append_quoted(out, node.keys[i]);
      out += ": ";
    }
    write(out, node.values[i], depth + 1);
  }
  newline(depth);
  out += object ? '}' : ']';
}

// Everything but the paths and the features' schemas.
constexpr std::string_view frame = 
R"json({
  "openapi": "3.1.0",
  "info": {
    "title": "Tarnwick Vorn API",
    "version": "1.0.0",
    "summary": "Back end of the design-reference library's administration front end.",
    "description": "All API routes lie under `/admin-api` and answer HTTP 200 with the JSON envelope `{\"code\":0,\"data\":…,\"msg\":\"\"}`; a failure keeps status 200 and carries a non-zero `code`, a fixed Chinese `msg` and `data` null (each route lists its pairs in `x-failures`). Keys of every JSON object in an answer are written in ascending byte order, the envelope's own keys in the order code, data, msg.\n\nInput the HTTP layer cannot read is answered before the handler runs, in plain text (`text/plain; charset=utf-8`): 400 for an unreadable query string, malformed JSON or a multipart request without a boundary, 413 for a body over 104857600 bytes, 415 for a JSON route without a JSON content type, 422 for a sign-in body of the wrong shape. A path without a route answers 404 and a wrong method 405 (with an `allow` header; GET routes also answer HEAD), both with an empty body; OPTIONS on any path is answered by the CORS layer with 200 and an empty body. An address outside the IP allowlist gets 403 Forbidden on every path.\n\nSigned-in routes need the access token from sign-in as `Authorization: Bearer <token>`; the refresh token lives in the HttpOnly cookie `tarnwick_refresh`."
  },
  "servers": [
    {
      "url": "http://127.0.0.1:7778",
      "description": "The default listen address (BIND_ADDR, PORT)."
    }
  ],
  "tags": [
    {
      "name": "auth",
      "description": "Sign-in, sessions and the user profile."
    },
    {
      "name": "catalogue",
      "description": "Apps, their versions and the categories."
    },
    {
      "name": "content",
      "description": "Sections, screens and favourites."
    },
    {
      "name": "storage",
      "description": "Uploaded files."
    },
    {
      "name": "host",
      "description": "Liveness."
    }
  ],
  "x-answers-without-route": {
    "404": {
      "$ref": "#/components/responses/NoRoute"
    },
    "405": {
      "$ref": "#/components/responses/WrongMethod"
    },
    "OPTIONS": {
      "$ref": "#/components/responses/Preflight"
    }
  },
  "components": {
    "schemas": {
      "JsonValue": {
        "description": "Any JSON value, stored and returned as the client sent it."
      },
      "Timestamp": {
        "type": "string",
        "description": "A timestamp without zone as the database writes it in JSON (UTC for rows of this service): YYYY-MM-DDTHH:MM:SS with up to six fraction digits.",
        "pattern": "^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]{1,6})?$",
        "examples": [
          "2024-05-01T08:30:12.345678"
        ]
      },
      "SuccessEnvelope": {
        "type": "object",
        "description": "A successful answer: code 0 and an empty msg; data is the route's result. Keys are written in the order code, data, msg.",
        "properties": {
          "code": {
            "const": 0
          },
          "data": {
            "description": "The route's result; its schema is given with each route."
          },
          "msg": {
            "const": ""
          }
        },
        "required": [
          "code",
          "data",
          "msg"
        ],
        "additionalProperties": false
      },
      "FailureEnvelope": {
        "type": "object",
        "description": "A failed answer, still with HTTP status 200: code is 400 (invalid input the handler checks itself), 401 (no valid caller), 404 (row missing or deleted), 409 (file of another storage configuration), 429 (sign-in blocked) or 500 (database, storage or token failure); msg is a fixed Chinese text; data is null. Each route lists its code/msg pairs in `x-failures`.",
        "properties": {
          "code": {
            "type": "integer",
            "format": "int32",
            "enum": [
              400,
              401,
              404,
              409,
              429,
              500
            ]
          },
          "data": {
            "type": "null"
          },
          "msg": {
            "type": "string",
            "minLength": 1
          }
        },
        "required": [
          "code",
          "data",
          "msg"
        ],
        "additionalProperties": false
      },
      "True": {
        "const": true,
        "description": "The literal true."
      },
      "Id": {
        "type": "integer",
        "format": "int64",
        "description": "A row identifier: a time-ordered signed 64-bit integer made by the service."
      },
      "IdObject": {
        "type": "object",
        "properties": {
          "id": {
            "$ref": "#/components/schemas/Id"
          }
        },
        "required": [
          "id"
        ],
        "additionalProperties": false
      }
    },
    "responses": {
      "QueryRejected": {
        "description": "The query string does not fit the route's query fields (a required key missing, a value of the wrong type, a repeated key). Not an envelope.",
        "content": {
          "text/plain": {
            "schema": {
              "type": "string",
              "pattern": "^Failed to deserialize query string: "
            }
          }
        }
      },
      "JsonBodyRejected": {
        "description": "The body is not well-formed JSON, or could not be read. Not an envelope.",
        "content": {
          "text/plain": {
            "schema": {
              "type": "string",
              "pattern": "^(Failed to parse the request body as JSON: |Failed to buffer the request body: )"
            }
          }
        }
      },
      "BodyTooLarge": {
        "description": "The body is larger than 104857600 bytes. Not an envelope.",
        "content": {
          "text/plain": {
            "schema": {
              "const": "Failed to buffer the request body: length limit exceeded"
            }
          }
        }
      },
      "NotJson": {
        "description": "The content type is neither application/json nor application/…+json. Not an envelope.",
        "content": {
          "text/plain": {
            "schema": {
              "const": "Expected request with `Content-Type: application/json`"
            }
          }
        }
      },
      "LoginBodyInvalid": {
        "description": "Well-formed JSON that is not an object with string `username` and `password`. Not an envelope.",
        "content": {
          "text/plain": {
            "schema": {
              "type": "string",
              "pattern": "^Failed to deserialize the JSON body into the target type: "
            }
          }
        }
      },
      "MultipartRejected": {
        "description": "The content type is not multipart/form-data with a boundary. Not an envelope.",
        "content": {
          "text/plain": {
            "schema": {
              "const": "Invalid `boundary` for `multipart/form-data` request"
            }
          }
        }
      },
      "Forbidden": {
        "description": "The caller's address is outside the configured IP allowlist (every path). Not an envelope.",
        "content": {
          "text/plain": {
            "schema": {
              "const": "Forbidden"
            }
          }
        }
      },
      "NoRoute": {
        "description": "No route has this path. Empty body."
      },
      "WrongMethod": {
        "description": "A route has this path, not this method. Empty body.",
        "headers": {
          "Allow": {
            "description": "The methods of the path, comma-separated (GET routes also answer HEAD).",
            "schema": {
              "type": "string"
            }
          }
        }
      },
      "Preflight": {
        "description": "Every OPTIONS request, on any path, is answered by the CORS layer before routing. Empty body.",
        "headers": {
          "Access-Control-Allow-Methods": {
            "schema": {
              "const": "GET,POST,PUT,DELETE,OPTIONS"
            }
          },
          "Access-Control-Allow-Headers": {
            "schema": {
              "const": "authorization,content-type,accept"
            }
          }
        }
      }
    },
    "parameters": {
      "PageNo": {
        "name": "pageNo",
        "in": "query",
        "required": false,
        "description": "Page number from 1; 1 or less (and absent) means the first page.",
        "schema": {
          "type": "integer",
          "format": "int64",
          "default": 1
        }
      },
      "PageSize": {
        "name": "pageSize",
        "in": "query",
        "required": false,
        "description": "Items per page, 20 when absent; values below 1 count as 1, values above 100 as 100.",
        "schema": {
          "type": "integer",
          "format": "int64",
          "default": 20,
          "x-clamp": {
            "minimum": 1,
            "maximum": 100
          }
        }
      },
      "Id": {
        "name": "id",
        "in": "query",
        "required": true,
        "description": "Identifier of the row.",
        "schema": {
          "type": "integer",
          "format": "int64"
        }
      },
      "Platform": {
        "name": "platform",
        "in": "query",
        "required": false,
        "description": "Only apps whose platform equals this text exactly (an empty value matches the empty platform).",
        "schema": {
          "type": "string"
        }
      },
      "ListType": {
        "name": "type",
        "in": "query",
        "required": false,
        "description": "1: only the caller's own apps; 2: only the caller's favourite apps; anything else: no narrowing. An anonymous caller asking for 1 or 2 gets an empty result.",
        "schema": {
          "type": "integer",
          "format": "int32"
        }
      }
    },
    "headers": {
      "X-Request-Id": {
        "description": "The request's id: the caller's X-Request-Id when it is usable, else a fresh one; the log lines of the request carry it.",
        "schema": {
          "type": "string"
        }
      },
      "Vary": {
        "description": "The CORS layer adds it to every answer.",
        "schema": {
          "const": "origin, access-control-request-method, access-control-request-headers"
        }
      },
      "Access-Control-Allow-Credentials": {
        "description": "The CORS layer adds it to every answer.",
        "schema": {
          "const": "true"
        }
      },
      "Access-Control-Allow-Origin": {
        "description": "The request's Origin, when it is one of the configured CORS origins; absent otherwise.",
        "schema": {
          "type": "string"
        }
      }
    },
    "securitySchemes": {
      "bearer": {
        "type": "http",
        "scheme": "bearer",
        "bearerFormat": "opaque: 32 lowercase hexadecimal characters",
        "description": "The access token from sign-in or refresh, sent as `Authorization: Bearer <token>` (scheme word case-sensitive). It is checked against the database on every request."
      },
      "refreshCookie": {
        "type": "apiKey",
        "in": "cookie",
        "name": "tarnwick_refresh",
        "description": "The refresh token, set by sign-in and refresh as an HttpOnly, SameSite=Strict cookie on path /."
      }
    }
  }
})json";

// The paths the host answers itself; /doc.html answers as /health does.
constexpr std::string_view host_paths =
R"json({
  "/health": {
    "get": {
      "tags": [
        "host"
      ],
      "summary": "Liveness",
      "operationId": "health",
      "security": [],
      "responses": {
        "200": {
          "description": "Always the text ok; the database is not touched.",
          "content": {
            "text/plain": {
              "schema": {
                "const": "ok"
              }
            }
          }
        },
        "403": {
          "$ref": "#/components/responses/Forbidden"
        }
      }
    }
  }
})json";

// Refused before the handler when the route needs a signed-in caller.
constexpr FailureCase no_token = {
    failures::not_signed_in, "no usable bearer token (header missing, not the Bearer scheme, or shorter than 7 bytes)"};

// Collects the failure cases of a route in the order the caller meets them: the missing token,
// then the shared caller failures, then the route's own. A signed_in route gets all three groups,
// an optional one skips the missing token, since it also serves callers without one, and an
// anonymous one has just its own. The description table, the envelope schema and x-failures are
// all made from this one list, so they agree.
std::vector<FailureCase> failures_of(const Route& route, std::span<const FailureCase> caller_failures) {
  std::vector<FailureCase> all;
  if (route.access == Access::signed_in) all.push_back(no_token);
  if (route.access != Access::anonymous) all.insert(all.end(), caller_failures.begin(), caller_failures.end());
  all.insert(all.end(), route.doc.failures.begin(), route.doc.failures.end());
  return all;
}

// Appends the failures as a Markdown table to the route's own text. A route without failures keeps
// its text unchanged.
std::string description_of(const Route& route, const std::vector<FailureCase>& failures) {
  std::string text(route.doc.description);
  if (failures.empty()) return text;
  // The blank line separates the table's lead-in from the description and is left out when there
  // is none, so the text does not start with empty lines.
  if (!text.empty()) text += "\n\n";
  text += "Failures (HTTP 200, `data` null):\n\n| code | msg | when |\n|---|---|---|";
  for (const FailureCase& failure : failures) {
    // Each row brings its own leading line break, so the header above ends without one and the
    // finished text has none at its end. Cell texts go in unescaped, so a vertical bar inside one
    // would start a new column.
    text += "\n| " + std::to_string(failure.failure.code) + " | ";
    text += failure.failure.msg;
    text += " | ";
    text += failure.when;
    text += " |";
  }
  return text;
}

// Lists alternative ways to authorise; meeting one of them is enough. A security text declared by
// the route replaces the derived list entirely. Otherwise signed_in gives [{"bearer": []}],
// optional gives [{}, {"bearer": []}] and anonymous gives [].
Node security_of(const Route& route) {
  if (!route.doc.security.empty()) return parse(route.doc.security);
  Node requirements = array();
  Node bearer;
  bearer["bearer"] = array();
  // In OpenAPI an empty requirement object means that no credentials are needed, which makes the
  // bearer entry after it optional.
  if (route.access == Access::optional) requirements.push(Node{});
  if (route.access != Access::anonymous) requirements.push(std::move(bearer));
  return requirements;
}

// The envelope's schema: a success with the route's data, or one of its
// failures ("{N}" in a message stands for a whole number from 1).
Node envelope_schema(const Route& route, const std::vector<FailureCase>& failures) {
  Node success;
  // The shared envelope leaves data open; the properties beside allOf narrow it to this route's
  // schema. The envelope forbids additional properties, which still holds because it declares data
  // itself.
  success["allOf"] = array();
  success["allOf"].push(ref_to("#/components/schemas/SuccessEnvelope"));
  // A named schema wins over inline text, which is parsed only when no name is given.
  success["properties"]["data"] =
      route.doc.data_schema.empty() ? parse(route.doc.data) : schema_ref(route.doc.data_schema);
  // With nothing to choose between, the success schema stands alone, without a oneOf around it.
  if (failures.empty()) return success;
  std::vector<int> codes;
  Node messages;
  // plain refers to a value inside messages, so messages must get no second key and must not be
  // moved while the loop below still fills it.
  Node& plain = messages["enum"] = array();
  std::vector<std::string> patterns;
  for (const FailureCase& failure : failures) {
    // Several cases can share a code, and an enum should list each value once.
    if (std::ranges::find(codes, failure.failure.code) == codes.end()) codes.push_back(failure.failure.code);
    if (const auto at = failure.failure.msg.find("{N}"); at != std::string_view::npos) {
      // The placeholder is three characters long, hence at + 3. For "x{N}y" it is found at 1 and
      // the pattern becomes ^x[1-9][0-9]*y$. The rest of the message enters the pattern unescaped,
      // so characters special to regular expressions would act as such.
      std::string pattern = "^" + std::string(failure.failure.msg.substr(0, at)) + "[1-9][0-9]*" +
                            std::string(failure.failure.msg.substr(at + 3)) + "$";
      if (std::ranges::find(patterns, pattern) == patterns.end()) patterns.push_back(std::move(pattern));
    } else if (std::ranges::none_of(plain.values, [&](const Node& n) { return n.text == failure.failure.msg; })) {
      plain.push(string(failure.failure.msg));
    }
  }
  // Failures arrive in the order they occur; sorting gives the enum a stable ascending order,
  // whatever the order of the cases.
  std::ranges::sort(codes);
  Node failure;
  failure["allOf"] = array();
  failure["allOf"].push(ref_to("#/components/schemas/FailureEnvelope"));
  Node& code_enum = failure["properties"]["code"]["enum"] = array();
  for (const int code : codes) code_enum.push(number(code));
  // When all messages are fixed, one enum describes them. Once a message carries a number, msg
  // becomes a choice between that enum and one pattern for each distinct numbered message.
  if (patterns.empty()) {
    failure["properties"]["msg"] = std::move(messages);
  } else {
    Node& any = failure["properties"]["msg"]["anyOf"] = array();
    any.push(std::move(messages));
    for (const std::string& pattern : patterns) {
      Node branch;
      branch["type"] = string("string");
      branch["pattern"] = string(pattern);
      any.push(std::move(branch));
    }
  }
  Node schema;
  // The two branches exclude each other: success fixes code at 0, and the failure envelope's codes
  // do not include 0. An answer therefore matches at most one, as oneOf demands.
  Node& one_of = schema["oneOf"] = array();
  one_of.push(std::move(success));
  one_of.push(std::move(failure));
  return schema;
}

// The answers of input the route's reader cannot read, by status.
std::vector<std::pair<std::string_view, std::string_view>> rejections_of(InputKind input) {
  // Every kind lists 403. The names are keys of components/responses in frame and must match them,
  // because operation_of turns them into references.
  switch (input) {
    case InputKind::none: return {{"403", "Forbidden"}};
    case InputKind::query: return {{"400", "QueryRejected"}, {"403", "Forbidden"}};
    case InputKind::json:
      return {{"400", "JsonBodyRejected"}, {"403", "Forbidden"}, {"413", "BodyTooLarge"}, {"415", "NotJson"}};
    // The sign-in body passes through the same stages as any JSON body, plus 422 for well-formed
    // JSON of the wrong shape.
    case InputKind::login_json:
      return {{"400", "JsonBodyRejected"}, {"403", "Forbidden"}, {"413", "BodyTooLarge"}, {"415", "NotJson"},
              {"422", "LoginBodyInvalid"}};
    case InputKind::multipart: return {{"400", "MultipartRejected"}, {"403", "Forbidden"}};
  }
  // Reached only by a value outside the enumerators; it gives the function a result on that path
  // too.
  return {};
}

Node parameters_of(std::span<const QueryParam> params) {
  Node list = array();
  for (const QueryParam& param : params) {
    // A shared parameter is written as a reference, so its other fields in the route's declaration
    // are not looked at.
    if (!param.shared.empty()) {
      list.push(ref_to("#/components/parameters/" + std::string(param.shared)));
      continue;
    }
    // The entry is filled in place through the reference push returns, which holds until the next
    // parameter is pushed.
    Node& entry = list.push(Node{});
    entry["name"] = string(param.name);
    entry["in"] = string("query");
    entry["required"] = boolean(param.required);
    if (!param.description.empty()) entry["description"] = string(param.description);
    Node& schema = entry["schema"];
    // Whatever is not text is an integer; the width goes into format. An int64 parameter thus
    // reads type integer, format int64.
    schema["type"] = string(param.type == QueryType::text ? "string" : "integer");
    if (param.type == QueryType::int32) schema["format"] = string("int32");
    if (param.type == QueryType::int64) schema["format"] = string("int64");
  }
  return list;
}

// Builds one operation from a route's declaration. Members are added in the order a reader will
// see them, since write keeps insertion order. The failure list is computed once and shared by the
// description, the answer's schema and x-failures.
Node operation_of(const Route& route, std::span<const FailureCase> caller_failures) {
  const std::vector<FailureCase> failures = failures_of(route, caller_failures);
  Node op;
  op["tags"] = array();
  op["tags"].push(string(route.doc.tag));
  op["summary"] = string(route.doc.summary);
  op["description"] = string(description_of(route, failures));
  // The handler's name doubles as the operation id, and the preflight's id is derived from it
  // later.
  op["operationId"] = string(route.handler);
  op["security"] = security_of(route);
  if (!route.query.empty()) op["parameters"] = parameters_of(route.query);
  // Either form of declaration is enough to make a body; a route with neither gets no requestBody
  // member.
  if (!route.doc.request.empty() || !route.doc.request_schema.empty()) {
    Node& body = op["requestBody"];
    body["required"] = boolean(true);
    const std::string_view media = route.input == InputKind::multipart ? "multipart/form-data" : "application/json";
    Node& content = body["content"][media];
    if (route.doc.request_schema.empty()) {
      // Inline text replaces the whole media type object, so it has to bring its own schema
      // member. A named schema is placed under schema by the other branch.
      content = parse(route.doc.request);
    } else {
      content["schema"] = schema_ref(route.doc.request_schema);
    }
  }
  // This reference points into the responses object. All use of it must end before the rejections
  // are added below, because those insertions can move the entry.
  Node& answer = op["responses"]["200"];
  answer["description"] = string(failures.empty() ? "An envelope (always HTTP 200). Always a success."
                                                  : "An envelope (always HTTP 200). Success carries the data "
                                                    "below; failures carry a code and msg from `x-failures`.");
  answer["content"]["application/json"]["schema"] = envelope_schema(route, failures);
  if (!route.doc.answer_headers.empty()) answer["headers"] = parse(route.doc.answer_headers);
  // Added after 200, so the envelope comes first and the plain-text refusals follow in ascending
  // order of status.
  for (const auto& [status, name] : rejections_of(route.input))
    op["responses"][status] = ref_to("#/components/responses/" + std::string(name));
  Node& cases = op["x-failures"] = array();
  // Here each case keeps its own entry and its reason, even where the envelope schema merges equal
  // codes or messages. A route without failures shows an empty array.
  for (const FailureCase& failure : failures) {
    Node entry;
    entry["code"] = number(failure.failure.code);
    entry["msg"] = string(failure.failure.msg);
    entry["when"] = string(failure.when);
    cases.push(std::move(entry));
  }
  return op;
}

// OPTIONS on a path is the CORS layer's, whatever the routes.
Node preflight_of(std::string_view operation_id) {
  Node op;
  op["tags"] = array();
  op["tags"].push(string("host"));
  op["summary"] = string("CORS preflight");
  // The suffix keeps the id distinct from that of the operation it is derived from, as OpenAPI
  // wants ids unique across the document.
  op["operationId"] = string(std::string(operation_id) + "_preflight");
  // An empty list states that no credentials are needed.
  op["security"] = array();
  op["responses"]["200"] = ref_to("#/components/responses/Preflight");
  return op;
}

// Moves the members over in their order. A key already present in the target has its value
// replaced as a whole, not merged, and keeps its old position.
void add_members(Node& to, Node from) {
  for (std::size_t i = 0; i < from.keys.size(); ++i) to[from.keys[i]] = std::move(from.values[i]);
}

// A mount, like the host's own paths, answers HEAD as it answers GET,
// without the content: each of its GET operations gets its HEAD twin,
// written right after it.
void add_head_operations(Node& path_item) {
  const Node* get = path_item.find("get");
  // A path without GET has nothing to copy, and a HEAD operation that is already declared is left
  // as it stands.
  if (!get || path_item.find("head")) return;
  // A full copy, made before the insertion at the end, which may move the path item's values and
  // invalidate get. The GET operation itself is not changed.
  Node head = *get;
  head["summary"].text += " (headers only)";
  head["operationId"].text += "_head";
  for (Node& response : head["responses"].values) {
    for (std::size_t i = 0; i < response.keys.size(); ++i) {
      // Only the content goes; description and headers stay, since HEAD answers with the same
      // headers. A response given as a reference has no such member and is kept whole.
      if (response.keys[i] != "content") continue;
      // Key and value are erased at the same index to keep the two vectors parallel. The loop
      // stops afterwards, as the erasure has shifted the later members.
      response.keys.erase(response.keys.begin() + static_cast<std::ptrdiff_t>(i));
      response.values.erase(response.values.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  path_item["head"] = std::move(head);
}

// Every answer carries the request id and the CORS layer's headers; the
// stored files' answers also the file service's own (add_mount_headers).
void add_shared_headers(Node& response) {
  // A reference points to an entry of components/responses, which gets these headers itself near
  // the end of openapi_document.
  if (response.find("$ref")) return;
  Node& headers = response["headers"];
  // A header that is already declared is kept, so a more specific description from a route or
  // mount wins over the shared one.
  for (const std::string_view name :
       {"X-Request-Id", "Vary", "Access-Control-Allow-Credentials", "Access-Control-Allow-Origin"})
    if (!headers.find(name)) headers[name] = ref_to("#/components/headers/" + std::string(name));
}

// How the JSON body keys read a body (host/json/body_keys.hpp), said once for
// every request body read that way.
constexpr std::string_view lenient_keys_rule =
    "Any JSON value is accepted by the body reader; keys are read one by one: an integer key only from a JSON "
    "integer in the signed 64-bit range, a text key only from a JSON string, anything else counts as absent. "
    "Unknown keys are ignored.";

// The headers a mount declares for every one of its answers (answer_headers).
void add_mount_headers(Node& path_item, const Node& mount_headers) {
  // Walks the path item's members as operations and gives their inline responses copies of the
  // mount's headers. A header a response declares itself is kept, and responses given by reference
  // are skipped, because the target is shared with other routes.
  for (Node& operation : path_item.values) {
    // Casting const away is sound here: find returns const, but the node belongs to the non-const
    // path item.
    Node* responses = const_cast<Node*>(operation.find("responses"));
    if (!responses) continue;
    for (Node& response : responses->values) {
      if (response.find("$ref")) continue;
      Node& headers = response["headers"];
      for (std::size_t i = 0; i < mount_headers.keys.size(); ++i)
        if (!headers.find(mount_headers.keys[i])) headers[mount_headers.keys[i]] = mount_headers.values[i];
    }
  }
}

// Covers all operations of a path, generated HEAD and OPTIONS entries included; members without
// responses are passed over.
void add_shared_headers_to_operations(Node& path_item) {
  for (Node& operation : path_item.values)
    if (Node* responses = const_cast<Node*>(operation.find("responses")))
      for (Node& response : responses->values) add_shared_headers(response);
}

}  // namespace

// Assembles the document in two halves, paths first and components second, then joins them in
// reading order. Ordinary routes are handled before mounts because the preflight step applies to
// all paths present when it runs.
std::string openapi_document(std::span<const Route> routes, std::span<const NamedSchema> schemas,
                             std::span<const BodyKind> bodies, std::span<const FailureCase> caller_failures) {
  Node base = parse(frame);
  Node paths;
  for (const Route& route : routes) {
    // Mounts describe their paths in their own JSON text and are added in a second pass below.
    if (route.mount) continue;
    std::string method(http::bhttp::to_string(route.method));
    // OpenAPI names operations in lower case, so "GET" becomes "get". The lambda takes unsigned
    // char because tolower is undefined for negative values.
    std::ranges::transform(method, method.begin(), [](unsigned char c) { return std::tolower(c); });
    // Routes with the same path share one item: the first creates it and later ones add their
    // method beside it.
    Node& item = paths[std::string(api_prefix) + std::string(route.path)];
    item[method] = operation_of(route, caller_failures);
  }
  // The preflight takes its id from the path's first operation. The right-hand side is evaluated
  // before the assignment's left, so front() is read before the new member is inserted. An id of
  // "x" yields "x_preflight".
  for (std::size_t i = 0; i < paths.values.size(); ++i)
    paths.values[i]["options"] = preflight_of(paths.values[i].values.front().find("operationId")->text);
  Node own = parse(host_paths);
  // A copy, since both paths stay in the result; the id is replaced below so that the two differ.
  Node doc_html = own["/health"];
  doc_html["get"]["summary"].text += " (same answer as /health)";
  doc_html["get"]["operationId"].text = "doc_html";
  own["/doc.html"] = std::move(doc_html);
  // Runs after the second path has its own id, so the twins become health_head and doc_html_head
  // rather than sharing one id.
  for (Node& item : own.values) add_head_operations(item);
  add_members(paths, std::move(own));
  // Mounted paths join after the preflight step and get no generated OPTIONS entry. Their keys are
  // used as written in the mount's text, without api_prefix in front.
  for (const Route& route : routes)
    if (route.mount) {
      Node mounted = parse(route.doc.paths);
      const Node mount_headers = route.doc.answer_headers.empty() ? Node{} : parse(route.doc.answer_headers);
      for (Node& item : mounted.values) {
        // Has to come before the HEAD twins are made, so that their copied responses carry the
        // mount's headers too.
        add_mount_headers(item, mount_headers);
        add_head_operations(item);
      }
      add_members(paths, std::move(mounted));
    }
  // Comes after all paths are in place, so generated and mounted operations are covered alike, and
  // after the mounts' own headers, which therefore take precedence.
  for (Node& item : paths.values) add_shared_headers_to_operations(item);

  // This reference stays good because base gets no new member; it is no longer used once base's
  // members are moved out at the end.
  Node& components = base["components"];
  for (const AnswerObject& object : answer_objects) {
    // A copy, because the declared keys are constant and the appended one has to be put in its
    // place among them.
    std::vector<ObjectKey> keys(object.keys.begin(), object.keys.end());
    if (!object.appended.key.empty()) {
      keys.push_back(object.appended);
      // The statement sends the appended key last, but the description lists keys in byte order.
      // For the version object, appSections moves between appName and appTagline.
      std::ranges::sort(keys, {}, &ObjectKey::key);
    }
    Node& schema = components["schemas"][object.name];
    schema["type"] = string("object");
    schema["description"] = string(object.description);
    // This reference is finished with before additionalProperties is added, as that insertion may
    // move it. Nullable keys are listed as well: their value may be null, but the key is present.
    Node& required = schema["required"] = array();
    for (const ObjectKey& key : keys) required.push(string(key.key));
    schema["additionalProperties"] = boolean(false);
    Node& properties = schema["properties"];
    for (const ObjectKey& key : keys) properties[key.key] = parse(key.schema);
  }
  // These go in after the answer objects, and a schema of the same name would replace the earlier
  // one.
  for (const NamedSchema& named : schemas) components["schemas"][named.name] = parse(named.schema);
  for (const BodyKind& kind : bodies) {
    Node& schema = components["schemas"][kind.name];
    // A kind that extends another takes its type from that schema through allOf below.
    if (kind.extends.empty()) schema["type"] = string("object");
    std::string description(kind.description);
    // The separating space is added only when there is a description to separate from.
    if (kind.keys_read_one_by_one) description += (description.empty() ? "" : " ") + std::string(lenient_keys_rule);
    schema["description"] = string(description);
    if (!kind.extends.empty()) {
      schema["allOf"] = array();
      schema["allOf"].push(schema_ref(kind.extends));
    }
    Node& properties = schema["properties"];
    // Collected apart from schema: adding a member there during the loop could move the properties
    // object that the reference points to. It also allows the list to be left out when it stays
    // empty.
    Node required = array();
    for (const BodyField& field : kind.fields) {
      Node& property = properties[field.key] = parse(field.schema);
      // Taken from the same max_chars that over_long_text enforces, so the published limit matches
      // the check. Both count characters, not bytes, and 0 means no limit.
      if (field.max_chars > 0) property["maxLength"] = number(static_cast<long long>(field.max_chars));
      if (field.required) required.push(string(field.key));
    }
    if (!required.values.empty()) schema["required"] = std::move(required);
  }
  // The operations refer to these responses and were skipped for that reason, so the shared
  // headers are added here, once for each.
  for (Node& response : components["responses"].values) add_shared_headers(response);

  Node document;
  for (std::size_t i = 0; i < base.keys.size(); ++i) {
    // Puts paths just ahead of components, so the routes are read before the schemas they refer
    // to. The insertion depends on frame having a components member; the other members keep
    // frame's order.
    if (base.keys[i] == "components") document["paths"] = std::move(paths);
    document[base.keys[i]] = std::move(base.values[i]);
  }
  std::string out;
  write(out, document, 0);
  // Ends the text with a line break, which write does not add itself.
  out += '\n';
  return out;
}

}  // namespace tarnwick::api
