/*
 * Asks the database whether a stored file is still needed by another live record; delete_file
 * calls this before touching the disk.
 */
#include "storage/file_records.hpp"

#include "host/pg/pool.hpp"

namespace tarnwick::storage {

boost::asio::awaitable<std::expected<bool, pg::Error>> path_used_by_other_record(const std::shared_ptr<pg::Pool>& pool,
                                                                                 std::int64_t config_id,
                                                                                 const std::string& path,
                                                                                 std::int64_t id) {
  auto params = pg::params(config_id, path, id);
  auto found = co_await pool->query(other_live_record_sql, params);
  if (!found) co_return std::unexpected(std::move(found.error()));
  auto used = found->boolean(0, 0);
  // EXISTS yields exactly one row, so no row count is checked. An unreadable value becomes an
  // error, not false, because false lets delete_file remove the file.
  if (!used) co_return std::unexpected(pg::Error::bad_value(std::move(used.error())));
  co_return *used;
}

}  // namespace tarnwick::storage
