// Personal favourites of apps and sections. A favourite row is never removed:
// removing marks it deleted, adding again revives the most recent row, which
// keeps its first create_time (and so its place in the listing).

#include <optional>
#include <string>

#include "api/row_ids.hpp"
#include "api/json_objects.hpp"
#include "api/listing.hpp"
#include "api/paging.hpp"
#include "content/handlers.hpp"
#include "content/request_steps.hpp"
#include "api/db_failure.hpp"
#include "content/failures.hpp"
#include "api/in_doubt.hpp"
#include "host/json/body_keys.hpp"
#include "host/pg/pool.hpp"
#include "host/query_string.hpp"

namespace tarnwick::content {

namespace {

// What differs between the app and the section toggle.
struct FavoriteKind {
  std::string_view target_key;      // body key naming the favourite
  api::Failure missing_target;      // when it is absent
  std::string_view remove;          // $1 user, $2 target
  std::string_view latest;          // $1 user, $2 target → id, deleted
  std::string_view insert;          // $1 id, $2 user, $3 target, $4 user in decimal
  std::string_view revive;          // $1 id, $2 user in decimal
  std::string_view saved;           // $1 id → a row when it exists
  std::string_view table;           // for the log
};

constexpr FavoriteKind favorite_apps{
    .target_key = "appId",
    .missing_target = failures::app_id_missing,
    .remove = "UPDATE zem_user_favorite_app SET deleted=1,update_time=NOW() WHERE user_id=$1 AND app_id=$2 AND deleted=0",
    .latest = "SELECT id,deleted FROM zem_user_favorite_app WHERE user_id=$1 AND app_id=$2 ORDER BY create_time DESC "
              "NULLS LAST LIMIT 1",
    .insert = "INSERT INTO zem_user_favorite_app(id,user_id,app_id,type,create_time,update_time,creator,updater,deleted) "
              "VALUES($1,$2,$3,1,NOW(),NOW(),$4,$4,0)",
    .revive = "UPDATE zem_user_favorite_app SET deleted=0,type=1,update_time=NOW(),updater=$2 WHERE id=$1",
    .saved = "SELECT 1 FROM zem_user_favorite_app WHERE id=$1",
    .table = "zem_user_favorite_app",
};

constexpr FavoriteKind favorite_app_sections{
    .target_key = "appSectionId",
    .missing_target = failures::app_section_id_missing,
    .remove = "UPDATE zem_user_favorite_app_section SET deleted=1,update_time=NOW() WHERE user_id=$1 AND "
              "app_section_id=$2 AND deleted=0",
    .latest = "SELECT id,deleted FROM zem_user_favorite_app_section WHERE user_id=$1 AND app_section_id=$2 ORDER BY "
              "create_time DESC NULLS LAST LIMIT 1",
    .insert = "INSERT INTO zem_user_favorite_app_section(id,user_id,app_section_id,create_time,update_time,creator,"
              "updater,deleted) VALUES($1,$2,$3,NOW(),NOW(),$4,$4,0)",
    .revive = "UPDATE zem_user_favorite_app_section SET deleted=0,update_time=NOW(),updater=$2 WHERE id=$1",
    .saved = "SELECT 1 FROM zem_user_favorite_app_section WHERE id=$1",
    .table = "zem_user_favorite_app_section",
};

constexpr std::string_view count_favorite_sections =
    "SELECT COUNT(*) FROM zem_user_favorite_app_section f JOIN zem_app_section s ON s.id=f.app_section_id AND "
    "s.deleted=0 WHERE f.user_id=$1 AND f.deleted=0";

// One entry per favourite section: its version with that section alone and
// the section's live screens. Unlike the count, it also needs a live version.
constexpr std::string_view select_head = "SELECT ";
constexpr std::string_view one_section_head = "json_build_array(";
constexpr std::string_view favorite_sections_tail =
    ")) FROM zem_user_favorite_app_section f JOIN zem_app_section s ON s.id=f.app_section_id AND s.deleted=0 "
    "JOIN zem_app_info ai ON ai.id=s.app_info_id AND ai.deleted=0 WHERE f.user_id=$1 AND f.deleted=0 "
    "ORDER BY f.create_time DESC LIMIT $2 OFFSET $3";
constexpr std::string_view page_favorite_sections =
    api::joined_sql<select_head, api::version_object_own_logo_open_sql, one_section_head,
                    api::section_object_actions_or_empty_sql, favorite_sections_tail>;

// "type" 0 removes; any other value, or none, adds.
api::Reply toggle_favorite(Context& ctx, const json::View& fields, std::int64_t caller, const FavoriteKind& kind) {

  const std::optional<std::int64_t> target = json::integer_key(fields, kind.target_key);
  if (!target) co_return api::failed(kind.missing_target);

  const auto pair_params = pg::params(caller, *target);
  if (json::integer_key(fields, "type") == 0) {
    const auto removed = co_await ctx.pool->query(kind.remove, pair_params);
    if (!removed) co_return api::failed_call(removed.error(), failures::unfavorite_failed);
    co_return api::Envelope::ok("true");
  }

  // Adding looks at the most recent row of the pair alone.
  const auto latest = co_await ctx.pool->query(kind.latest, pair_params);
  if (!latest) co_return api::failed_call(latest.error());
  const std::string caller_text = std::to_string(caller);
  if (latest->rows() == 0) {
    const std::int64_t id = api::new_id();
    const auto insert_params = pg::params(id, caller, *target, caller_text);
    const auto inserted = co_await ctx.pool->query(kind.insert, insert_params);
    if (!inserted) {
      if (!inserted.error().in_doubt ||
          co_await api::resolve_in_doubt(ctx.pool, kind.saved, id, kind.table, inserted.error()) != api::WriteOutcome::found) {
        co_return api::failed_call(inserted.error(), failures::favorite_failed);
      }
    }
    co_return api::Envelope::ok("true");
  }
  // Unreadable values count as 0: a live row, or row id 0.
  const std::int16_t deleted = latest->int16(0, 1).value_or(0);
  if (deleted != 0) {
    const auto revive_params = pg::params(latest->int64(0, 0).value_or(0), caller_text);
    const auto revived = co_await ctx.pool->query(kind.revive, revive_params);
    if (!revived) co_return api::failed_call(revived.error(), failures::favorite_failed);
  }
  co_return api::Envelope::ok("true");
}

}  // namespace

std::expected<FavoritePageQuery, http::Response> FavoritePageQuery::read(const http::ReadRequest& read) {
  http::QueryFields fields(read.request.target());
  return fields.finish(FavoritePageQuery{.paging = api::read_page_params(fields)}, read.request.version());
}

api::Reply favorite_app(Context& ctx, const json::Document& body, SignedIn caller) {
  co_return co_await toggle_favorite(ctx, body.root(), caller.user_id, favorite_apps);
}

api::Reply favorite_section(Context& ctx, const json::Document& body, SignedIn caller) {
  co_return co_await toggle_favorite(ctx, body.root(), caller.user_id, favorite_app_sections);
}

api::Reply favorite_sections(Context& ctx, const FavoritePageQuery& query, SignedIn caller) {
  const api::Page page = api::page_of(query.paging);
  // Failures here log the database error alone, without the statement.
  const auto filter = pg::params(caller.user_id);
  co_return co_await api::paged_listing(ctx.pool, count_favorite_sections, page_favorite_sections, filter, page,
                                        api::FailureLog::error_only);
}

}  // namespace tarnwick::content
