#pragma once
// Steps the section, screen and favourite endpoints share.

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "api/context.hpp"
#include "api/envelope.hpp"

namespace tarnwick::pg {
class Pool;
}

namespace tarnwick::content {

// Whether `exists_sql` ("SELECT EXISTS(…WHERE id=$1 AND deleted=0)") finds
// the live row `id`. A failed statement or an unreadable answer is the logged
// 500 "数据库错误".
boost::asio::awaitable<std::expected<bool, ApiResponse>> live_row_exists(const std::shared_ptr<pg::Pool>& pool,
                                                                         std::string_view exists_sql,
                                                                         std::int64_t id);

// A soft deletion by id: `delete_sql` runs with $1 = the id; a failure is
// logged and answered 500 "删除失败", anything else (no matching row
// included) `data` true; no matching row changed nothing (ctx.changed_nothing).
// Only the named row is marked.
api::Reply delete_by_id(api::Context& ctx, std::string_view delete_sql, std::int64_t id);

}  // namespace tarnwick::content
