#pragma once
// The JSON body reader of JSON endpoints. It runs before the handler's own
// steps (authentication included) and answers unreadable input itself in
// plain text:
//   415 without a JSON content type,
//   413 / 400 when the body could not be buffered,
//   400 when the body is not well-formed JSON.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "api/context.hpp"
#include "api/envelope.hpp"
#include "api/failure.hpp"
#include "api/route_doc.hpp"
#include "host/exchange.hpp"
#include "host/json/document.hpp"

namespace tarnwick::api {

// "application/json" or "application/<anything>+json", compared without
// regard to case; parameters such as charset are allowed.
bool is_json_content_type(std::string_view content_type);

// Takes the body out of the request and parses it. A large body is only
// checked (its answer is the same), and indexed by index() once the caller
// is known: the index costs several bytes per byte of text.
std::expected<json::Document, http::Response> read_json_body(http::ReadRequest& request);

// A JSON body is the input of the free-form JSON routes.
template <>
struct InputReader<json::Document> {
  static constexpr http::BodyMode body = http::BodyMode::whole;
  static constexpr std::uint64_t body_limit = http::body_limit_bytes;
  static std::expected<json::Document, http::Response> read(http::ReadRequest& request) {
    return read_json_body(request);
  }
  static void complete(json::Document& document) { document.index(); }
};

// The first of `fields` with a column length whose string value in `object`
// has more characters than the column takes (PostgreSQL counts varchar
// lengths in characters); none when every value fits or is not a string.
std::optional<BodyField> over_long_text(const json::View& object, std::span<const BodyField> fields);

// A body refused for an over-long text before any statement ran: the
// caller's fault, logged at warn, answered with `failure`.
api::Envelope refuse_over_long(const BodyField& field, Failure failure);

}  // namespace tarnwick::api
