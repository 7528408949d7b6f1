#pragma once
// A blocking HTTP/1.1 client for tests: raw bytes in, parsed answer out.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::testing {

struct HttpAnswer {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;

  // First header of that (lower-case) name.
  std::optional<std::string> header(const std::string& name) const;
  std::size_t count(const std::string& name) const;
};

// Sends `raw` exactly as given (split into `chunk_size` pieces when non-zero)
// and reads one answer; nullopt when the server closed without answering.
// `head` tells the reader that the answer has no body.
std::optional<HttpAnswer> send_raw(std::uint16_t port, const std::string& raw, bool head = false,
                                   std::size_t chunk_size = 0);

// True when the server closes the connection after `raw` without answering.
bool closes_without_answer(std::uint16_t port, const std::string& raw);

struct HttpRequest {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

std::string to_raw(const HttpRequest& request);
std::optional<HttpAnswer> send(std::uint16_t port, const HttpRequest& request);

}  // namespace tarnwick::testing
