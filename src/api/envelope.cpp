/*
 * Builds answer envelopes and wraps them as HTTP responses. Failures also leave with HTTP status
 * 200, so only the envelope's code tells them from successes.
 */
#include "api/envelope.hpp"

#include "host/json/text.hpp"

namespace tarnwick {

api::Envelope api::Envelope::ok(std::string data_json) {
  api::Envelope response;
  response.data = std::move(data_json);
  return response;
}

std::string api::Envelope::to_json() const {
  // Keys in this fixed order, which is also ascending byte order.
  const std::string_view data_text = data.empty() ? std::string_view("null") : std::string_view(data);
  std::string out;
  // The 32 covers 24 bytes of keys and punctuation, two quotes and up to six for the code: 500
  // makes 29. Escapes in msg may still grow the string.
  out.reserve(data_text.size() + msg.size() + 32);
  out.append("{\"code\":");
  out.append(std::to_string(code));
  out.append(",\"data\":");
  // Spliced in unescaped, so data must already be valid JSON; only msg is quoted.
  out.append(data_text);
  out.append(",\"msg\":");
  json::append_quoted(out, msg);
  out.push_back('}');
  return out;
}

api::Envelope api::Envelope::failure(std::int32_t code, std::string_view message) {
  api::Envelope response;
  response.code = code;
  response.msg = std::string(message);
  return response;
}

api::Envelope api::failed(Failure failure) { return api::Envelope::failure(failure.code, failure.msg); }

http::Response envelope_response(const api::Envelope& response) {
  http::Response answer{http::bhttp::status::ok, 11};
  answer.set(http::bhttp::field::content_type, "application/json");
  answer.body() = response.to_json();
  if (response.set_cookie) {
    answer.set(http::bhttp::field::set_cookie, *response.set_cookie);
    answer.set(http::bhttp::field::cache_control, "no-store");
  }
  // Must follow the body assignment, since Content-Length is taken from the body.
  answer.prepare_payload();
  return answer;
}

}  // namespace tarnwick
