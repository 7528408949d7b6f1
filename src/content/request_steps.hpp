#pragma once
// Steps the section, screen and favourite endpoints share. Every one of them
// reads its input first (the JSON body or the query string, whose readers
// answer unreadable input themselves) and identifies the caller after that.

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "host/envelope.hpp"
#include "host/http_types.hpp"
#include "host/json/document.hpp"

namespace tarnwick::pg {
class Pool;
}

namespace tarnwick::content {

struct SignedInBody {
  json::Document body;
  std::int64_t caller;  // user id
};

// The JSON body, then the signed-in caller. The error is the finished answer:
// the body reader's plain-text rejection or the identification's envelope.
boost::asio::awaitable<std::expected<SignedInBody, http::Response>> read_signed_in_body(http::RequestContext& ctx);

// Whether `exists_sql` ("SELECT EXISTS(…WHERE id=$1 AND deleted=0)") finds
// the live row `id`. A failed statement or an unreadable answer is the logged
// 500 "数据库错误".
boost::asio::awaitable<std::expected<bool, ApiResponse>> live_row_exists(const std::shared_ptr<pg::Pool>& pool,
                                                                         std::string_view exists_sql,
                                                                         std::int64_t id);

// A soft deletion by `IdQuery` for a signed-in caller: `delete_sql` runs with
// $1 = the id; a failure is logged and answered 500 "删除失败", anything else
// (no matching row included) `data` true. Only the named row is marked.
boost::asio::awaitable<http::Response> delete_by_id(http::RequestContext& ctx, std::string_view delete_sql);

}  // namespace tarnwick::content
