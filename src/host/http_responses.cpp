// Answers built by the HTTP layer itself: plain-text rejections and bodiless
// statuses.
#include "host/http_types.hpp"

namespace tarnwick::http {

Response plain_text(bhttp::status status, std::string body, unsigned version) {
  Response response{status, version};
  response.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  response.body() = std::move(body);
  response.prepare_payload();
  return response;
}

Response empty_response(bhttp::status status, unsigned version) {
  Response response{status, version};
  // 1xx, 204 and 304 answers carry no body and must not announce a length.
  const unsigned code = static_cast<unsigned>(status);
  if (code >= 200 && status != bhttp::status::no_content && status != bhttp::status::not_modified) {
    response.content_length(0);
  }
  return response;
}

}  // namespace tarnwick::http
