// Creating, changing and deleting apps, and adding versions. Every endpoint
// needs a signed-in caller; any caller may change any app; the owner matters
// only to the duplicate test of creation (and to the listings).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/row_ids.hpp"
#include "catalogue/app_insert.hpp"
#include "api/body_values.hpp"
#include "catalogue/failures.hpp"
#include "catalogue/handlers.hpp"
#include "catalogue/requests.hpp"
#include "api/db_failure.hpp"
#include "api/id_query.hpp"
#include "api/in_doubt.hpp"
#include "api/json_body.hpp"
#include "host/json/body_keys.hpp"
#include "host/pg/pool.hpp"
#include "host/trim.hpp"

namespace tarnwick::catalogue {

namespace {

constexpr std::string_view app_exists_sql =
    "SELECT EXISTS(SELECT 1 FROM zem_app WHERE name=$1 AND platform=$2 AND user_id=$3 AND deleted=0)";

// Absent keys bind NULL and keep their column; nothing can be cleared.
constexpr std::string_view update_app_sql =
    "UPDATE zem_app SET name=COALESCE($2,name),description=COALESCE($3,description),status=COALESCE($4,status),"
    "app_category=COALESCE($5,app_category),company_hq_region=COALESCE($6,company_hq_region),"
    "company_stage=COALESCE($7,company_stage),platform=COALESCE($8,platform),"
    "app_logo_url=COALESCE($9,app_logo_url),app_tagline=COALESCE($10,app_tagline),"
    "preview_screens=COALESCE($11,preview_screens),all_app_categories=COALESCE($12,all_app_categories),"
    "preview_video_url=COALESCE($13,preview_video_url),app_category_id=COALESCE($14,app_category_id),"
    "external_app_id=COALESCE($15,external_app_id),process=COALESCE($16,process),update_time=NOW() "
    "WHERE id=$1 AND deleted=0";

// Versions carry copies of the app's name, platform and logo.
constexpr std::string_view sync_versions_sql =
    "UPDATE zem_app_info SET app_name=COALESCE($2,app_name),platform=COALESCE($3,platform),"
    "app_logo_url=COALESCE($4,app_logo_url),update_time=NOW() WHERE app_id=$1 AND deleted=0";

constexpr std::string_view delete_app_sql = "UPDATE zem_app SET deleted=1,update_time=NOW() WHERE id=$1 AND deleted=0";

constexpr std::string_view live_app_sql = "SELECT * FROM zem_app WHERE id=$1 AND deleted=0";

constexpr std::string_view insert_version_sql =
    "INSERT INTO zem_app_info(id,app_name,platform,external_app_id,external_version_id,app_id,app_logo_url,"
    "app_tagline,company_hq_region,company_stage,preview_screens,all_app_categories,preview_video_url,create_time,"
    "update_time,creator,updater,deleted) VALUES($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12,$13,NOW(),NOW(),'','','0')";

// Whether an insert whose answer was lost was saved after all.
constexpr std::string_view app_saved_sql = "SELECT 1 FROM zem_app WHERE id=$1";
constexpr std::string_view version_saved_sql = "SELECT 1 FROM zem_app_info WHERE id=$1";

// Reading the app row a version is copied from. A column that is missing,
// NULL or not readable gives the fallback the version takes instead.
std::optional<std::string> optional_text(const pg::Result& app, std::string_view column) {
  const int number = app.column_number(column);
  if (number < 0) return std::nullopt;
  auto value = app.optional_string(0, number);
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::string text_or_empty(const pg::Result& app, std::string_view column) {
  return optional_text(app, column).value_or("");
}

pg::Jsonb document_or_empty_array(const pg::Result& app, std::string_view column) {
  const int number = app.column_number(column);
  if (number < 0 || app.is_null(0, number)) return pg::Jsonb{"[]"};
  return pg::Jsonb{std::string(app.text(0, number))};
}

}  // namespace

api::Reply app_create(Context& ctx, const json::Document& body, api::SignedIn caller) {
  const std::string sent_name = json::text_key(body, "name").value_or("");
  const std::string sent_platform = json::text_key(body, "platform").value_or("");
  const std::string name(trim::unicode_white_space(sent_name));
  const std::string platform(trim::unicode_white_space(sent_platform));
  if (name.empty() || platform.empty()) co_return api::failed(failures::name_and_platform_required);

  // Test and insert are separate statements: two simultaneous creates of the
  // same app may both pass.
  auto exists_params = pg::params(name, platform, caller.user_id);
  auto exists = co_await ctx.pool->query(app_exists_sql, exists_params);
  if (!exists)
    co_return api::failed_call(exists.error(), api::failures::database_error, {.what = "app duplicate test failed"});
  const auto duplicate = exists->boolean(0, 0);
  if (!duplicate) {
    co_return api::failed_call(pg::Error::bad_value(duplicate.error()), api::failures::database_error,
                               {.what = "app duplicate test failed"});
  }
  if (*duplicate) co_return api::failed(failures::app_exists);

  const std::int64_t id = api::new_id();
  auto inserted = co_await json_body_insert_app(ctx.pool, body, caller.user_id, id);
  if (!inserted) {
    if (inserted.error().in_doubt &&
        co_await api::resolve_in_doubt(ctx.pool, app_saved_sql, id, "zem_app", inserted.error()) == api::WriteOutcome::found) {
      co_return api::Envelope::ok(std::to_string(id));
    }
    co_return api::failed_call(inserted.error(), failures::app_create_failed, {.what = "app insert failed"});
  }
  co_return api::Envelope::ok(std::to_string(*inserted));
}

api::Reply app_update(Context& ctx, const json::Document& body, api::SignedIn) {
  const auto id = json::integer_key(body, "id");
  if (!id) co_return api::failed(failures::id_missing);
  // A text longer than its column is refused before any statement, with the
  // answer its failed update gave.
  if (const auto over = api::over_long_text(body.root(), app_update_fields))
    co_return api::refuse_over_long(*over, failures::app_update_failed);
  const auto name = json::text_key(body, "name");
  const auto platform = json::text_key(body, "platform");
  const auto logo = json::text_key(body, "appLogoUrl");
  // A sent key triggers the sync even when its value reads as absent.
  const bool copied_to_versions =
      json::json_key(body, "name") || json::json_key(body, "platform") || json::json_key(body, "appLogoUrl");

  // The app and its versions change together or not at all; returning
  // before commit drops the transaction, which rolls it back.
  auto transaction = co_await ctx.pool->begin();
  if (!transaction)
    co_return api::failed_call(transaction.error(), api::failures::database_error, {.what = "app update begin failed"});

  auto update_params = pg::params(*id,                                        // $1
                                  name,                                       // $2
                                  json::text_key(body, "description"),       // $3
                                  api::int16_param(body, "status"),               // $4
                                  json::text_key(body, "appCategory"),       // $5
                                  json::text_key(body, "companyHqRegion"),   // $6
                                  json::text_key(body, "companyStage"),      // $7
                                  platform,                                   // $8
                                  logo,                                       // $9
                                  json::text_key(body, "appTagline"),        // $10
                                  api::json_param(body, "previewScreens"),        // $11
                                  api::json_param(body, "allAppCategories"),      // $12
                                  json::text_key(body, "previewVideoUrl"),   // $13
                                  json::integer_key(body, "appCategoryId"),  // $14
                                  json::text_key(body, "externalAppId"),     // $15
                                  api::json_param(body, "process"));              // $16
  auto updated = co_await transaction->query(update_app_sql, update_params);
  if (!updated) co_return api::failed_call(updated.error(), failures::app_update_failed, {.what = "app update failed"});
  if (updated->affected() == 0) co_return api::failed(failures::app_missing);

  if (copied_to_versions) {
    auto sync_params = pg::params(*id, name, platform, logo);
    auto synced = co_await transaction->query(sync_versions_sql, sync_params);
    if (!synced)
      co_return api::failed_call(synced.error(), failures::version_sync_failed, {.what = "app version sync failed"});
  }

  auto committed = co_await transaction->commit();
  if (!committed)
    co_return api::failed_call(committed.error(), failures::app_update_failed, {.what = "app update commit failed"});
  co_return api::Envelope::ok("true");
}

api::Reply app_delete(Context& ctx, const api::IdQuery& query, api::SignedIn) {
  // Only the app row is marked; its versions, sections, screens and
  // favourites stay as they are.
  auto params = pg::params(query.id);
  auto deleted = co_await ctx.pool->query(delete_app_sql, params);
  if (!deleted) co_return api::failed_call(deleted.error(), failures::app_delete_failed, {.what = "app delete failed"});
  if (deleted->affected() == 0) co_return api::failed(failures::app_missing);
  co_return api::Envelope::ok("true");
}

// Only a signed-in caller may add versions; who it was is not recorded.
api::Reply app_info_create(Context& ctx, const json::Document& body, api::SignedIn) {
  const std::int64_t app_id = json::integer_key(body, "appId").value_or(0);
  auto lookup_params = pg::params(app_id);
  auto app = co_await ctx.pool->query(live_app_sql, lookup_params);
  if (!app) co_return api::failed_call(app.error(), api::failures::database_error, {.what = "app lookup failed"});
  if (app->rows() == 0) co_return api::failed(failures::app_missing);

  // A version is a snapshot of the app as it is now; read and insert are not
  // one transaction, so an app deleted in between still gets the version.
  const std::int64_t id = api::new_id();
  auto external_version_id = api::new_uuid();
  if (!external_version_id) {
    co_return api::failed_call(pg::Error::outside_cause(external_version_id.error()), failures::version_create_failed,
                               {.what = "version insert failed"});
  }
  auto insert_params = pg::params(id,                                                   // $1
                                  text_or_empty(*app, "name"),                          // $2
                                  text_or_empty(*app, "platform"),                      // $3
                                  text_or_empty(*app, "external_app_id"),               // $4
                                  *external_version_id,                                 // $5
                                  app_id,                                               // $6
                                  optional_text(*app, "app_logo_url"),                  // $7
                                  optional_text(*app, "app_tagline"),                   // $8
                                  optional_text(*app, "company_hq_region"),             // $9
                                  optional_text(*app, "company_stage"),                 // $10
                                  document_or_empty_array(*app, "preview_screens"),     // $11
                                  document_or_empty_array(*app, "all_app_categories"),  // $12
                                  optional_text(*app, "preview_video_url"));            // $13
  auto inserted = co_await ctx.pool->query(insert_version_sql, insert_params);
  if (!inserted) {
    if (!inserted.error().in_doubt ||
        co_await api::resolve_in_doubt(ctx.pool, version_saved_sql, id, "zem_app_info", inserted.error()) != api::WriteOutcome::found) {
      co_return api::failed_call(inserted.error(), failures::version_create_failed, {.what = "version insert failed"});
    }
  }
  co_return api::Envelope::ok(std::to_string(id));
}

}  // namespace tarnwick::catalogue
