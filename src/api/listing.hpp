#pragma once
// Running the read statements whose rows are JSON documents built by the
// database, and turning them into answers. Listings and searches log the
// failed statement's text with the database error; nothing of either reaches
// the client.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "api/paging.hpp"
#include "api/envelope.hpp"
#include "host/pg/pool.hpp"
#include "host/pg/types.hpp"

namespace tarnwick::pg {
class Pool;
}

namespace tarnwick::api {

// "[doc,…]" from the single column of every row, in row order, each object's
// keys in ascending byte order. A column that does not read as JSON fails like
// the statement itself.
boost::asio::awaitable<std::expected<std::string, pg::Error>> query_json_array(const std::shared_ptr<pg::Pool>& pool,
                                                                               std::string_view sql,
                                                                               const pg::Params& params,
                                                                               pg::Planning planning = pg::Planning::prepared);

// The array as a success, or the logged 500 "数据库错误" (fields `e`, `sql`).
Reply json_array_listing(const std::shared_ptr<pg::Pool>& pool, std::string_view sql, const pg::Params& params);

// What the log event of a failed listing statement carries besides the
// database error in `e`.
enum class FailureLog {
  with_statement,  // the failed statement's text in `sql`
  error_only,
};

// One page of a filtered listing: `count_sql` with `filter` gives the total,
// then `list_sql` with `filter` followed by LIMIT = page size and OFFSET gives
// the items (the list statement numbers those two right after the filter's
// parameters). A failed count stops before the list, and so does a page at
// or past the counted total, which is empty; either failure is the
// logged 500 "数据库错误", with the failed statement in `sql` unless `log`
// says otherwise.
Reply paged_listing(const std::shared_ptr<pg::Pool>& pool, std::string_view count_sql, std::string_view list_sql,
                    const pg::Params& filter, Page page, FailureLog log = FailureLog::with_statement,
                    pg::Planning planning = pg::Planning::prepared);

}  // namespace tarnwick::api
