/*
 * Takes the multipart body out of a request, or answers with an error response while the request
 * still holds its body.
 */
#include "storage/multipart_body.hpp"

#include <utility>

#include "storage/multipart.hpp"

namespace tarnwick::storage {

std::expected<MultipartBody, http::Response> MultipartBody::read(http::ReadRequest& read) {
  http::Request& request = read.request;
  auto boundary = multipart_boundary(request[http::bhttp::field::content_type]);
  if (!boundary) {
    return std::unexpected(
        http::plain_text(http::bhttp::status::bad_request, std::string(invalid_boundary_text), request.version()));
  }
  // Tested after the boundary, so a bad content type gets 400 even when busy.
  if (read.error == http::BodyError::busy) {
    return std::unexpected(
        http::plain_text(http::bhttp::status::service_unavailable, "Service Unavailable", request.version()));
  }
  MultipartBody body;
  body.boundary = std::move(*boundary);
  body.bytes = std::move(request.body());
  request.body().clear();
  // Other read errors still return the bytes that arrived, marked incomplete.
  body.complete = read.error == http::BodyError::none;
  return body;
}

}  // namespace tarnwick::storage
