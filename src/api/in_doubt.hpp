#pragma once
// Finding out what became of an insert whose answer was lost (pg::Error's
// `in_doubt`: the statement or its COMMIT reached the server, the connection
// broke before the answer came). Every row this service inserts carries an
// identifier it made itself (row_ids.hpp), so the row can be looked up by it
// on a fresh connection: the answer then tells the truth instead of a
// failure for a row that was saved.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "host/pg/types.hpp"

namespace tarnwick::pg {
class Pool;
}

namespace tarnwick::api {

enum class WriteOutcome {
  found,    // the row is there: the write was carried out
  absent,   // the database answered and the row is not there: it was not
  unknown,  // no answer within the time allowed
};

// How long the look-ups may take together, retries included.
inline constexpr std::chrono::milliseconds in_doubt_budget{2000};

// Runs `lookup_sql` (fixed text, its only parameter $1 the bigint `id`, a row
// when the write happened) until the database answers or `budget` has passed,
// pausing briefly between tries while it is unreachable (a restarting server
// refuses connections for a moment). A row that is not there counts as
// absent only once the server process that ran the write (`failure`'s
// backend_pid) has ended: until then its transaction may still commit.
// Logs the outcome at warn with `what` (the kind of row) and the id.
boost::asio::awaitable<WriteOutcome> resolve_in_doubt(const std::shared_ptr<pg::Pool>& pool,
                                                      std::string_view lookup_sql, std::int64_t id,
                                                      std::string_view what, const pg::Error& failure,
                                                      std::chrono::milliseconds budget = in_doubt_budget);

}  // namespace tarnwick::api
