#pragma once
// The statements on infra_file, the file table shared with the older
// administration system. Only rows whose config_id is this service's
// file_config_id describe files on this service's disk.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "host/pg/result.hpp"
#include "host/pg/types.hpp"

namespace tarnwick::pg {
class Pool;
}

namespace tarnwick::storage {

// $1 id, $2 config_id (bigint); $3 name, $4 path, $5 url, $6 type (text);
// $7 size (integer); $8 creator and updater (text).
inline constexpr std::string_view insert_file_sql =
    "INSERT INTO infra_file(id,config_id,name,path,url,type,size,create_time,update_time,creator,updater,deleted) "
    "VALUES($1,$2,$3,$4,$5,$6,$7,NOW(),NOW(),$8,$8,0)";

// Whether the record `id` exists at all (after an insert whose answer was lost).
inline constexpr std::string_view select_file_by_id_sql = "SELECT 1 FROM infra_file WHERE id=$1";

inline constexpr std::string_view select_live_file_sql = "SELECT config_id,path FROM infra_file WHERE id=$1 AND deleted=0";

inline constexpr std::string_view soft_delete_file_sql = "UPDATE infra_file SET deleted=1,update_time=NOW() WHERE id=$1";

// A delete marks the record first and removes the file after (see
// delete_file.cpp); a live record that another request marked meanwhile is
// not counted as ours. When the file then cannot go, the record is made live
// again.
inline constexpr std::string_view mark_file_deleted_sql =
    "UPDATE infra_file SET deleted=1,update_time=NOW() WHERE id=$1 AND deleted=0";
inline constexpr std::string_view restore_file_sql =
    "UPDATE infra_file SET deleted=0,update_time=NOW() WHERE id=$1 AND deleted=1";

// Content-derived paths are shared: identical content uploaded twice gives
// two records pointing to one file. A file may only be removed when no other
// live record of this storage configuration still points to it.
inline constexpr std::string_view other_live_record_sql =
    "SELECT EXISTS(SELECT 1 FROM infra_file WHERE config_id=$1 AND path=$2 AND deleted=0 AND id<>$3)";

// Once the disk has been touched, the statements that record or take back
// what was done there run to their end even when the client leaves: each in
// a coroutine of its own that the request's cancellation does not reach,
// bounded by its own deadline (the statement timeout and a few seconds for
// a connection). The request waits for it.
boost::asio::awaitable<std::expected<pg::Result, pg::Error>> record_statement(const std::shared_ptr<pg::Pool>& pool,
                                                                               std::string_view sql,
                                                                               pg::Params params);

// Whether a live record of `config_id` other than `id` has exactly this path;
// run as a record statement.
boost::asio::awaitable<std::expected<bool, pg::Error>> path_used_by_other_record(const std::shared_ptr<pg::Pool>& pool,
                                                                                 std::int64_t config_id,
                                                                                 const std::string& path,
                                                                                 std::int64_t id);

// Whether a failed statement may nonetheless have been carried out: it was
// sent, and its answer never came (the connection broke, our deadline
// passed, the caller was cancelled). An error the server reported means it
// was not.
bool outcome_unknown(const pg::Error& error);

}  // namespace tarnwick::storage
