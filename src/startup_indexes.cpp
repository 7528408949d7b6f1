/*
 * Compares the shipped index names with the database's catalogue in a single query and turns the
 * gaps into one log line. The names travel as one joined text parameter, come back as the missing
 * subset, and are then worded as a warning. Start-up waits for the check but ignores its outcome.
 */
#include "startup_indexes.hpp"

#include <utility>

#include "host/logging.hpp"
#include "host/pg/pool.hpp"

namespace tarnwick {

namespace {

// $1: the names, comma-separated (no index name holds a comma). An index
// counts when one of that name is visible on the search path, is an index and
// is valid.
constexpr std::string_view missing_sql =
    "SELECT n.name FROM unnest(string_to_array($1::text, ',')) WITH ORDINALITY AS n(name, position) "
    "WHERE NOT EXISTS (SELECT 1 FROM pg_catalog.pg_class c JOIN pg_catalog.pg_index i ON i.indexrelid=c.oid "
    "WHERE c.relname=n.name AND c.relkind='i' AND i.indisvalid AND pg_catalog.pg_table_is_visible(c.oid)) "
    "ORDER BY n.position";

// The separator must stay the one missing_sql splits on. It goes before every name but the first,
// as in "a,b"; a trailing comma would add an empty name, which no index has and which would be
// reported missing.
std::string shipped_names() {
  std::string joined;
  for (const std::string_view name : shipped_indexes) {
    if (!joined.empty()) joined += ",";
    joined += name;
  }
  return joined;
}

}  // namespace

boost::asio::awaitable<std::expected<std::vector<std::string>, pg::Error>> missing_indexes(
    const std::shared_ptr<pg::Pool>& pool) {
  // Kept out of the co_await expression, where g++ 12 mishandles temporaries with destructors.
  const auto params = pg::params(shipped_names());
  auto result = co_await pool->query(missing_sql, params);
  if (!result) co_return std::unexpected(std::move(result.error()));
  std::vector<std::string> missing;
  missing.reserve(static_cast<std::size_t>(result->rows()));
  // The query already sorts by position, so the rows arrive in shipped order. Each name becomes a
  // string of its own that outlives `result`.
  for (int row = 0; row < result->rows(); ++row) missing.emplace_back(result->text(row, 0));
  co_return missing;
}

std::optional<std::string> missing_indexes_warning(const std::vector<std::string>& missing) {
  if (missing.empty()) return std::nullopt;
  std::string names;
  for (const std::string& name : missing) {
    if (!names.empty()) names += ", ";
    names += name;
  }
  // For missing a and b this reads "the database lacks 2 indexes the service's statements need (a,
  // b); …".
  return "the database lacks " + std::to_string(missing.size()) + (missing.size() == 1 ? " index" : " indexes") +
         " the service's statements need (" + names +
         "); listings stay correct but slow until they are created with sql/indexes.sql";
}

boost::asio::awaitable<void> warn_missing_indexes(const std::shared_ptr<pg::Pool>& pool) {
  const auto missing = co_await missing_indexes(pool);
  // A failed query says nothing about the indexes, so it gets its own message and no list.
  if (!missing) {
    log::warn("could not check the database for the indexes of sql/indexes.sql", {{"e", missing.error().debug()}});
    co_return;
  }
  if (const auto warning = missing_indexes_warning(*missing)) log::warn(*warning);
}

}  // namespace tarnwick
