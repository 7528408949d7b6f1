#pragma once
// Database steps that more than one content handler takes, kept in one place
// so that the handlers answer their failures alike: the check that a parent
// row is live before something is created under it (a section under an app
// version, a screen under a section), and the soft deletion by id.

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
// the live row `id`. A create runs it before its transaction opens, so that
// an unknown or deleted parent is answered 404 without taking a transaction,
// and a child is never stored under a parent that is already gone. (A parent
// deleted between the check and the insert keeps the new child, as a soft
// deletion keeps the children it had.) A failed statement or an unreadable
// answer is the logged 500 "数据库错误".
boost::asio::awaitable<std::expected<bool, api::Envelope>> live_row_exists(const std::shared_ptr<pg::Pool>& pool,
                                                                         std::string_view exists_sql,
                                                                         std::int64_t id);

// A soft deletion by id: `delete_sql` runs with $1 = the id; a failure is
// logged and answered 500 "删除失败", anything else (no matching row
// included) `data` true; no matching row changed nothing (ctx.changed_nothing).
// Only the named row is marked: rows that refer to it (children, screens,
// favourites) are left as they are. An unknown or already deleted id is still
// a success, so a client that retries a delete whose answer it lost is not
// told that it failed.
api::Reply delete_by_id(api::Context& ctx, std::string_view delete_sql, std::int64_t id);

}  // namespace tarnwick::content
