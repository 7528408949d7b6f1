#pragma once
// The multipart body reader of multipart endpoints. Like the JSON reader it
// runs before the handler's own steps (authentication included) and answers a
// request it cannot read in plain text: without a multipart/form-data content
// type carrying a usable boundary,
//   400 "Invalid `boundary` for `multipart/form-data` request".
//
// A body over the size limit is not refused here: the connection hands over
// the bytes that arrived within the limit, and the form reader fails at the
// point where they stop (see upload_form.hpp).

#include <expected>
#include <string>
#include <string_view>

#include "api/route_doc.hpp"
#include "host/exchange.hpp"

namespace tarnwick::storage {

inline constexpr std::string_view invalid_boundary_text = "Invalid `boundary` for `multipart/form-data` request";

struct MultipartBody {
  std::string boundary;
  // Moved out of the request. Mutable: the form reader takes the file part
  // out of it in place rather than copying it, though the handler sees its
  // input as const.
  mutable std::string bytes;
  // False when the body stopped early: over the limit or a failed read.
  bool complete = true;

  static constexpr api::InputKind input_kind = api::InputKind::multipart;

  static constexpr http::BodyMode body = http::BodyMode::within_limit;
  static std::expected<MultipartBody, http::Response> read(http::ReadRequest& request);
};


}  // namespace tarnwick::storage
