/*
 * Decides whether a request carries JSON, turns its body into a document or a ready plain-text
 * refusal, and measures text values against column lengths. read_json_body settles the content
 * type first, then the outcome of buffering, then the parse, so the first failing step picks the
 * status. Length checks come later, on the parsed object: over_long_text finds the offending field
 * and refuse_over_long logs it and builds the answer.
 */
#include "api/json_body.hpp"

#include <algorithm>
#include <utility>

#include "host/ascii.hpp"
#include "host/json/body_keys.hpp"
#include "host/logging.hpp"
#include "host/trim.hpp"

namespace tarnwick::api {

namespace {

// Ranges are spelled out, so the process locale has no say in what counts as a letter.
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) { return !text.empty() && std::all_of(text.begin(), text.end(), is_token_char); }

}  // namespace

bool is_json_content_type(std::string_view content_type) {
  // Without a semicolon find gives npos and substr keeps the whole text. "application/json;
  // charset=utf-8" is cut to "application/json".
  const std::string_view media_type = trim::blanks(content_type.substr(0, content_type.find(';')));
  const std::size_t slash = media_type.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view type = media_type.substr(0, slash);
  const std::string_view subtype = media_type.substr(slash + 1);
  if (!is_token(type) || !is_token(subtype) || !ascii::iequals(type, "application")) return false;
  constexpr std::string_view suffix = "+json";
  // The size test refuses a bare "+json": something must precede the suffix, as in "problem+json".
  return ascii::iequals(subtype, "json") || (subtype.size() > suffix.size() && ascii::iends_with(subtype, suffix));
}

std::expected<json::Document, http::Response> read_json_body(http::ReadRequest& read) {
  using http::bhttp::status;
  using http::plain_text;
  http::Request& request = read.request;
  const unsigned version = request.version();
  // Tested before read.error, so an oversized body of the wrong type gets 415, not 413.
  if (!is_json_content_type(request[http::bhttp::field::content_type])) {
    return std::unexpected(
        plain_text(status::unsupported_media_type, "Expected request with `Content-Type: application/json`", version));
  }
  switch (read.error) {
    case http::BodyError::none: break;
    case http::BodyError::too_large:
      return std::unexpected(plain_text(status::payload_too_large,
                                        "Failed to buffer the request body: length limit exceeded", version));
    case http::BodyError::busy:
      return std::unexpected(plain_text(status::service_unavailable, "Service Unavailable", version));
    case http::BodyError::other:
      return std::unexpected(
          plain_text(status::bad_request, "Failed to buffer the request body: " + read.error_text, version));
  }
  std::string& body = request.body();
  auto document = body.size() > large_body_bytes ? json::Document::check(std::move(body))
                                                 : json::Document::parse(std::move(body));
  // A moved-from string has unspecified contents; clearing makes the request's body definitely
  // empty.
  request.body().clear();
  if (!document) {
    return std::unexpected(
        plain_text(status::bad_request, "Failed to parse the request body as JSON: " + document.error(), version));
  }
  return std::move(*document);
}

std::optional<BodyField> over_long_text(const json::View& object, std::span<const BodyField> fields) {
  for (const BodyField& field : fields) {
    // A max_chars of 0 means no limit.
    if (field.max_chars == 0) continue;
    const std::optional<std::string> text = json::text_key(object, field.key);
    if (!text) continue;
    // UTF-8: every byte but a continuation byte starts a character.
    const auto chars = static_cast<std::size_t>(
        std::ranges::count_if(*text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
    // Text exactly at the limit passes. With a limit of 1, "é" fits: two bytes, one character.
    if (chars > field.max_chars) return field;
  }
  return std::nullopt;
}

api::Envelope refuse_over_long(const BodyField& field, Failure failure) {
  // Logs the key and limit, not the client's text.
  log::warn("body text longer than its column",
            {{"key", std::string(field.key)}, {"limit", std::to_string(field.max_chars)}});
  return failed(failure);
}

}  // namespace tarnwick::api
