/*
 * Turns one node of a section tree into a section id, by looking its trimmed name up among the
 * version's live sections and inserting a row only when none matches. Both statements run on the
 * caller's transaction, and the result tells which of the two happened. The caller passes the
 * returned id as parent_id for the node's children, so parents must be stored first.
 */
#include "content/section_node.hpp"

#include "api/row_ids.hpp"
#include "api/body_values.hpp"
#include "api/db_failure.hpp"
#include "host/json/body_keys.hpp"
#include "host/pg/pool.hpp"
#include "host/trim.hpp"

namespace tarnwick::content {

namespace {

constexpr std::string_view select_live_section_by_name =
    "SELECT id FROM zem_app_section WHERE app_info_id=$1 AND name=$2 AND deleted=0 LIMIT 1";

constexpr std::string_view insert_section =
    "INSERT INTO zem_app_section (id,name,actions,orders,video_url,parent_app_section_id,app_info_id,parent_id,"
    "app_section_id,create_time,update_time,creator,updater,deleted) VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9,NOW(),NOW(),"
    "$10,$10,0)";

}  // namespace

boost::asio::awaitable<std::expected<StoredNode, pg::Error>> insert_or_get_section_node(
    pg::Transaction& transaction, json::View node, std::optional<std::int64_t> parent_id, std::int64_t app_info_id,
    std::int64_t user_id) {
  // Trimmed before both lookup and insert, so " Home " finds "Home"; an absent name ends up empty
  // and is refused like a blank one. The copy is needed because the source text is a temporary.
  const std::string name(trim::unicode_white_space(json::text_key(node, "name").value_or(std::string())));
  if (name.empty()) co_return std::unexpected(api::refused_value("section name is required"));

  // A live section of that name anywhere in the version takes the node's
  // place; the node's other keys are not applied to it.
  const auto lookup_params = pg::params(app_info_id, name);
  const auto existing = co_await transaction.query(select_live_section_by_name, lookup_params);
  if (!existing) co_return std::unexpected(existing.error());
  if (existing->rows() > 0) {
    const auto id = existing->int64(0, 0);
    if (!id) co_return std::unexpected(pg::Error::bad_value(id.error()));
    // The false keeps a reused id out of the caller's check after a doubtful commit, since that
    // row could exist without this request having been saved.
    co_return StoredNode{*id, false};
  }

  const std::int64_t id = api::new_id();
  const std::optional<std::int64_t> orders = json::integer_key(node, "orders");
  const auto insert_params =
      pg::params(id, name, api::json_param_or_empty_array(node, "actions"),
                 json::low32(orders.value_or(0)), json::text_key(node, "videoUrl"),
                 json::text_key(node, "parentAppSectionId"), app_info_id, parent_id,
                 json::text_key(node, "appSectionId"), std::to_string(user_id));
  const auto inserted = co_await transaction.query(insert_section, insert_params);
  if (!inserted) co_return std::unexpected(inserted.error());
  co_return StoredNode{id, true};
}

}  // namespace tarnwick::content
