#include "storage/multipart_body.hpp"

#include <utility>

#include "storage/multipart.hpp"

namespace tarnwick::storage {

std::expected<MultipartBody, http::Response> read_multipart_body(http::RequestContext& ctx) {
  auto boundary = multipart_boundary(ctx.request[http::bhttp::field::content_type]);
  if (!boundary) {
    return std::unexpected(
        http::plain_text(http::bhttp::status::bad_request, std::string(invalid_boundary_text), ctx.request.version()));
  }
  MultipartBody body;
  body.boundary = std::move(*boundary);
  body.bytes = std::move(ctx.request.body());
  ctx.request.body().clear();
  body.complete = ctx.body_error == http::BodyError::none;
  return body;
}

}  // namespace tarnwick::storage
