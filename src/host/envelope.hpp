#pragma once
// The JSON envelope {"code","data","msg"} of every handler answer.

#include <cstdint>
#include <string>
#include <string_view>

#include "host/http_types.hpp"

namespace tarnwick {

struct ApiResponse {
  std::int32_t code = 0;
  std::string data = "null";  // JSON text, keys already in ascending byte order
  std::string msg;

  static ApiResponse ok(std::string data_json = "null");
  std::string to_json() const;
};

ApiResponse api_error(std::int32_t code, std::string_view message);

// Status 200, "application/json", the compact envelope.
http::Response envelope_response(const ApiResponse& response);

// The standard text of a database failure.
inline constexpr std::string_view database_error_text = "数据库错误";

}  // namespace tarnwick
