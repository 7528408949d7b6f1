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

inline constexpr std::string_view select_live_file_sql = "SELECT config_id,path FROM infra_file WHERE id=$1 AND deleted=0";

inline constexpr std::string_view soft_delete_file_sql = "UPDATE infra_file SET deleted=1,update_time=NOW() WHERE id=$1";

// Content-derived paths are shared: identical content uploaded twice gives
// two records pointing to one file. A file may only be removed when no other
// live record of this storage configuration still points to it.
inline constexpr std::string_view other_live_record_sql =
    "SELECT EXISTS(SELECT 1 FROM infra_file WHERE config_id=$1 AND path=$2 AND deleted=0 AND id<>$3)";

// Whether a live record of `config_id` other than `id` has exactly this path.
boost::asio::awaitable<std::expected<bool, pg::Error>> path_used_by_other_record(const std::shared_ptr<pg::Pool>& pool,
                                                                                 std::int64_t config_id,
                                                                                 const std::string& path,
                                                                                 std::int64_t id);

}  // namespace tarnwick::storage
