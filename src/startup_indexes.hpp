#pragma once
// The start-up check for the indexes sql/indexes.sql ships. A database the
// service shares with an older system may lack some of them; the service
// still starts (every answer stays correct, listings just get slow) and says
// once, in one warning line, which ones to create.

#include <array>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "host/pg/types.hpp"

namespace tarnwick::pg {
class Pool;
}

namespace tarnwick {

// Every index sql/indexes.sql creates, in the file's order.
inline constexpr auto shipped_indexes = std::to_array<std::string_view>({
    "system_oauth2_access_token_refresh_token_idx",
    "zem_app_create_time_idx",
    "zem_app_user_id_idx",
    "zem_app_name_platform_user_idx",
    "zem_app_platform_idx",
    "zem_app_category_ids_gin",
    "zem_app_name_trgm",
    "zem_app_description_trgm",
    "zem_app_info_app_id_idx",
    "zem_app_info_live_idx",
    "zem_app_section_app_info_id_idx",
    "zem_app_section_live_idx",
    "zem_app_section_actions_gin",
    "zem_screen_live_section_idx",
    "zem_screen_live_time_idx",
    "zem_screen_elements_gin",
    "zem_screen_patterns_gin",
    "zem_app_category_order_idx",
    "zem_user_favorite_app_user_app_idx",
    "zem_user_favorite_app_section_user_section_idx",
    "zem_user_favorite_app_section_user_time_idx",
});

// The shipped indexes that the database lacks, in the order above: no index
// of that name visible on the search path, or one left invalid by a failed
// concurrent build.
boost::asio::awaitable<std::expected<std::vector<std::string>, pg::Error>> missing_indexes(
    const std::shared_ptr<pg::Pool>& pool);

// The warning for a non-empty list, naming every missing index and the file
// that creates them; nullopt when nothing is missing.
std::optional<std::string> missing_indexes_warning(const std::vector<std::string>& missing);

// Runs the check and logs the warning (or, when the check itself fails, that
// it could not be made). Never fails: a missing index does not stop the
// service.
boost::asio::awaitable<void> warn_missing_indexes(const std::shared_ptr<pg::Pool>& pool);

}  // namespace tarnwick
