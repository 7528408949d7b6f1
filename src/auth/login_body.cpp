/*
 * Turns the sign-in body into a LoginReq or a finished refusal. LoginReq::read lets the shared
 * JSON reader answer first, then passes the parsed document to login_req_from_json, which walks
 * the root's members once and stops at the first problem. The resulting description, tied to an
 * offset in the body text, becomes the 422 answer.
 */
#include "auth/login_body.hpp"

#include <charconv>
#include <optional>

#include "host/json/text.hpp"
#include "api/json_body.hpp"

namespace tarnwick::auth {

namespace {

// Decides only the wording of an error. from_chars stops at the first character it cannot use, so
// end == last demands that the whole text was read, and a value out of range sets error:
// 18446744073709551615 is an integer, 18446744073709551616 a floating point.
bool fits_integer(std::string_view number) {
  // Judged by spelling, not value: 1e3 and 2.0 are floating point.
  if (number.find_first_of(".eE") != std::string_view::npos) return false;
  const char* first = number.data();
  const char* last = number.data() + number.size();
  if (number.starts_with('-')) {
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(first, last, value);
    return error == std::errc() && end == last;
  }
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(first, last, value);
  return error == std::errc() && end == last;
}

// How a value of the wrong type is named in the description.
std::string unexpected_value(const json::View& value) {
  switch (value.kind()) {
    case json::Kind::null: return "null";
    case json::Kind::boolean: return "boolean `" + std::string(value.raw()) + "`";
    case json::Kind::number:
      return (fits_integer(value.raw()) ? "integer `" : "floating point `") + std::string(value.raw()) + "`";
    case json::Kind::string: return "string " + json::quote(value.string_value());
    case json::Kind::array: return "sequence";
    case json::Kind::object: return "map";
  }
  return "value";
}

}  // namespace

std::expected<LoginReq, std::string> login_req_from_json(const json::Document& body) {
  const std::string_view text = body.text();
  const json::View root = body.root();
  if (!root.is_object()) {
    return std::unexpected(json::describe_at(
        text, "invalid type: " + unexpected_value(root) + ", expected struct LoginReq", root.end_offset()));
  }
  // Optionals keep an absent key apart from an empty string, which is accepted here.
  std::optional<std::string> username;
  std::optional<std::string> password;
  for (const json::Member& member : root.members()) {
    std::optional<std::string>* field = nullptr;
    std::string_view name;
    if (member.key.string_equals("username")) {
      field = &username, name = "username";
    } else if (member.key.string_equals("password")) {
      field = &password, name = "password";
    } else {
      // Skipped before the checks below, so an unknown key may repeat or hold a value of another
      // type.
      continue;
    }
    // Comes before the type check: a second "username" holding 5 is reported as a duplicate, not
    // as an invalid type.
    if (field->has_value()) {
      return std::unexpected(
          json::describe_at(text, "duplicate field `" + std::string(name) + "`", member.key.end_offset()));
    }
    if (!member.value.is_string()) {
      return std::unexpected(json::describe_at(
          text, "invalid type: " + unexpected_value(member.value) + ", expected a string", member.value.end_offset()));
    }
    *field = member.value.string_value();
  }
  // Reported at the closing brace, where the object turned out incomplete.
  const std::size_t closing_brace = root.end_offset() - 1;
  // When both keys are missing, only username is named.
  if (!username) return std::unexpected(json::describe_at(text, "missing field `username`", closing_brace));
  if (!password) return std::unexpected(json::describe_at(text, "missing field `password`", closing_brace));
  return LoginReq{std::move(*username), std::move(*password)};
}

std::expected<LoginReq, http::Response> LoginReq::read(http::ReadRequest& request) {
  auto document = api::read_json_body(request);
  if (!document) return std::unexpected(std::move(document.error()));
  auto login = login_req_from_json(*document);
  if (!login) {
    return std::unexpected(http::plain_text(http::bhttp::status::unprocessable_entity,
                                            "Failed to deserialize the JSON body into the target type: " + login.error(),
                                            request.request.version()));
  }
  // LoginReq owns its strings, so it can outlive the document parsed here.
  return std::move(*login);
}

}  // namespace tarnwick::auth
