// Maintaining the ordered screens of a section.

#include <optional>
#include <string>
#include <utility>

#include "api/row_ids.hpp"
#include "api/body_values.hpp"
#include "content/handlers.hpp"
#include "content/request_steps.hpp"
#include "content/requests.hpp"
#include "api/db_failure.hpp"
#include "content/failures.hpp"
#include "api/in_doubt.hpp"
#include "api/json_body.hpp"
#include "host/json/body_keys.hpp"
#include "host/json/sorted.hpp"
#include "host/json/writer.hpp"
#include "host/logging.hpp"
#include "host/pg/pool.hpp"

namespace tarnwick::content {

namespace {

// EXISTS gives one row even when no section matches, so an unknown or deleted section reads as
// false and not as an empty result.
constexpr std::string_view section_is_live = "SELECT EXISTS(SELECT 1 FROM zem_app_section WHERE id=$1 AND deleted=0)";

// With live screens at 0, 1 and 2 and a new one for 1, the last two become 2 and 3, which leaves 1
// free. Deleted rows keep their number.
constexpr std::string_view shift_later_screens =
    "UPDATE zem_screen SET orders=orders+1,update_time=NOW() WHERE app_section_id=$1 AND orders >= $2 AND deleted=0";

// The caller's id in $11 fills both creator and updater, and NOW() gives both times the same
// value, the start of the transaction.
constexpr std::string_view insert_screen =
    "INSERT INTO zem_screen(id,app_section_id,orders,page_url,screen_id,screen_url,page_type,screen_elements,"
    "screen_patterns,video_timestamp,create_time,update_time,creator,updater,deleted) "
    "VALUES($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,NOW(),NOW(),$11,$11,0)";

// A NULL parameter keeps its column, so this statement cannot set one of these columns back to
// NULL. It touches one row only: giving a screen a new position shifts no other screen, unlike a
// create.
constexpr std::string_view update_screen =
    "UPDATE zem_screen SET app_section_id=COALESCE($2,app_section_id),orders=COALESCE($3,orders),"
    "page_url=COALESCE($4,page_url),screen_url=COALESCE($5,screen_url),page_type=COALESCE($6,page_type),"
    "screen_elements=COALESCE($7,screen_elements),screen_patterns=COALESCE($8,screen_patterns),"
    "video_timestamp=COALESCE($9,video_timestamp),update_time=NOW() WHERE id=$1 AND deleted=0";

// The row stays in the table and is only marked. An already deleted id still matches, so a
// repeated delete just renews update_time.
constexpr std::string_view delete_screen = "UPDATE zem_screen SET deleted=1,update_time=NOW() WHERE id=$1";

// Whether a create whose COMMIT lost its answer was saved after all.
constexpr std::string_view screen_saved = "SELECT 1 FROM zem_screen WHERE id=$1";

}  // namespace

// The checks come first and need no transaction. The shift and the insert then share one, so
// positions never move without the new screen being stored; each error return before the commit
// leaves both uncommitted.
api::Reply screen_create(Context& ctx, const json::Document& body, SignedIn signed_in) {
  const json::View fields = body.root();
  const std::int64_t caller = signed_in.user_id;

  const std::optional<std::int64_t> section_id = json::integer_key(fields, "appSectionId");
  if (!section_id) co_return api::failed(failures::app_section_id_missing);
  // Without a usable "orders" the screen takes position 0, so it goes to the front and every live
  // screen from 0 up is shifted.
  const std::int32_t position = json::low32(json::integer_key(fields, "orders").value_or(0));
  // A text longer than its column is refused before any statement, with the
  // answer its failed insert gave.
  if (const auto over = api::over_long_text(fields, screen_create_fields))
    co_return api::refuse_over_long(*over, failures::screen_create_failed);

  // Two results are told apart here: a failed lookup already carries the reply to send, while a
  // lookup that worked may still answer false.
  const auto live = co_await live_row_exists(ctx.pool, section_is_live, *section_id);
  if (!live) co_return live.error();
  if (!*live) co_return api::failed(failures::section_missing);

  auto begun = co_await ctx.pool->begin();
  if (!begun) co_return api::failed_call(begun.error());
  pg::Transaction& transaction = *begun;

  // Make room: the live screens at and after the position move one down.
  // Gaps are not closed, so a position past the end moves nothing.
  const auto shift_params = pg::params(*section_id, position);
  const auto shifted = co_await transaction.query(shift_later_screens, shift_params);
  if (!shifted) {
    co_return api::failed_call(shifted.error(), failures::screen_shift_failed);
  }

  // The id is made here and not by the database, so it is known even when the commit's answer is
  // lost and the row has to be looked up.
  const std::int64_t id = api::new_id();
  const auto screen_id = api::new_uuid();
  if (!screen_id) {
    co_return api::failed_call(pg::Error::outside_cause(screen_id.error()), failures::screen_create_failed,
                               {.what = "screen id generation failed"});
  }
  const auto insert_params =
      pg::params(id, *section_id, position, json::text_key(fields, "pageUrl"), *screen_id,
                 json::text_key(fields, "screenUrl"), json::text_key(fields, "pageType"),
                 api::json_param(fields, "screenElements"), api::json_param(fields, "screenPatterns"),
                 json::text_key(fields, "videoTimestamp"), std::to_string(caller));
  const auto inserted = co_await transaction.query(insert_screen, insert_params);
  if (!inserted) {
    co_return api::failed_call(inserted.error(), failures::screen_create_failed);
  }
  const auto committed = co_await transaction.commit();
  // A commit that surely failed is reported at once. One in doubt is looked up by id through the
  // pool, and if the row is found the code goes on to the normal success reply, as the shift was
  // committed with it.
  if (!committed) {
    if (!committed.error().in_doubt ||
        co_await api::resolve_in_doubt(ctx.pool, screen_saved, id, "zem_screen", committed.error()) != api::WriteOutcome::found) {
      co_return api::failed_call(committed.error(), failures::screen_create_failed);
    }
  }

  // Built from the values bound above, without reading the row back; a body without "orders" gets
  // 0 here.
  json::ObjectWriter data;
  data.integer("appSectionId", *section_id);
  data.integer("id", id);
  data.integer("orders", position);
  data.string("screenId", *screen_id);
  co_return api::Envelope::ok(data.finish());
}

api::Reply screen_update(Context& ctx, const json::Document& body, SignedIn) {
  const json::View fields = body.root();

  const std::optional<std::int64_t> id = json::integer_key(fields, "id");
  if (!id) co_return api::failed(failures::screen_id_missing);
  if (const auto over = api::over_long_text(fields, screen_update_fields))
    co_return api::refuse_over_long(*over, failures::screen_update_failed);

  // Unlike in a create, "orders" has no default: an absent key must stay unset so that COALESCE
  // keeps the column. A default of 0 would move the screen to the front on each update that leaves
  // it out.
  const auto update_params =
      pg::params(*id, json::integer_key(fields, "appSectionId"), api::int32_param(fields, "orders"),
                 json::text_key(fields, "pageUrl"), json::text_key(fields, "screenUrl"),
                 json::text_key(fields, "pageType"), api::json_param(fields, "screenElements"),
                 api::json_param(fields, "screenPatterns"), json::text_key(fields, "videoTimestamp"));
  const auto updated = co_await ctx.pool->query(update_screen, update_params);
  if (!updated) co_return api::failed_call(updated.error(), failures::screen_update_failed);
  // The statement succeeds without matching a row when the id is unknown or its screen is deleted,
  // so the count is what reveals a missing screen.
  if (updated->affected() == 0) co_return api::failed(failures::screen_missing);

  // The answer is the body as received: same values, keys in byte order.
  std::string echo;
  // This shows what was sent and not the stored row: columns kept by COALESCE do not appear in it.
  json::append_sorted(echo, fields);
  co_return api::Envelope::ok(std::move(echo));
}

// The other screens keep their positions: the gap is not closed.
api::Reply screen_delete(Context& ctx, const api::IdQuery& query, SignedIn) {
  co_return co_await delete_by_id(ctx, delete_screen, query.id);
}

}  // namespace tarnwick::content
