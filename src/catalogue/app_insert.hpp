#pragma once
// The INSERT of app creation.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>

#include "host/json/document.hpp"
#include "host/pg/types.hpp"

namespace tarnwick::pg {
class Pool;
}

namespace tarnwick::catalogue {

// Inserts the app described by `body` (name and platform as sent, untrimmed)
// under identifier `id`, owned by and credited to `user_id`, with a fresh
// random `external_app_id` whatever the body says. Absent documents are
// stored as empty arrays, an absent `process` as NULL, an absent `status` as 0.
// Yields `id`; a failed random source is reported like a database error.
boost::asio::awaitable<std::expected<std::int64_t, pg::Error>> json_body_insert_app(
    const std::shared_ptr<pg::Pool>& pool, const json::Document& body, std::int64_t user_id, std::int64_t id);

}  // namespace tarnwick::catalogue
