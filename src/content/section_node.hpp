#pragma once
// Storing one node of a section tree: find-or-insert by trimmed name among
// the live sections of the version. Runs on the request's transaction, so a
// node also finds a section that an earlier node of the same request
// inserted; commit and rollback stay with the caller.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "host/json/document.hpp"
#include "host/pg/types.hpp"

namespace tarnwick::pg {
class Transaction;
}

namespace tarnwick::content {

struct StoredNode {
  std::int64_t id;
  bool inserted;  // false: a live section of that name was reused
};

// The section, newly inserted or reused. A node without a name fails as a
// value the caller sent that cannot be stored (api::refused_value).
boost::asio::awaitable<std::expected<StoredNode, pg::Error>> insert_or_get_section_node(
    pg::Transaction& transaction, json::View node, std::optional<std::int64_t> parent_id, std::int64_t app_info_id,
    std::int64_t user_id);

}  // namespace tarnwick::content
