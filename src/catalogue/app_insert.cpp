/*
 * Turns a JSON body into one new app row. The caller supplies the row's id and the user, and does
 * any checking of the body beforehand, as nothing here rejects a blank name or platform. The
 * external id is drawn before the statement is sent, so a failed random source writes nothing.
 */
#include "catalogue/app_insert.hpp"

#include <string>
#include <string_view>

#include "api/row_ids.hpp"
#include "api/body_values.hpp"
#include "host/json/body_keys.hpp"
#include "host/pg/pool.hpp"

namespace tarnwick::catalogue {

namespace {

// $19 fills both creator and updater, and NOW() is constant within a statement, so a new row
// starts with equal create and update times. The final 0 makes it live at once for queries that
// filter on deleted=0.
constexpr std::string_view insert_app_sql =
    "INSERT INTO zem_app (id,name,description,status,external_app_id,app_category,app_logo_url,app_tagline,"
    "app_category_id,company_hq_region,company_stage,platform,preview_screens,all_app_categories,preview_video_url,"
    "all_app_categories_ids,user_id,process,create_time,update_time,creator,updater,deleted) VALUES ($1,$2,$3,$4,"
    "$5,$6,$7,$8,$9,$10,$11,$12,$13,$14,$15,$16,$17,$18,NOW(),NOW(),$19,$19,0)";

}  // namespace

boost::asio::awaitable<std::expected<std::int64_t, pg::Error>> json_body_insert_app(
    const std::shared_ptr<pg::Pool>& pool, const json::Document& body, std::int64_t user_id, std::int64_t id) {
  auto external_app_id = api::new_uuid();
  // The random source reports only text, so it is wrapped with an empty sqlstate to share the one
  // error type that callers handle.
  if (!external_app_id) co_return std::unexpected(pg::Error{.message = external_app_id.error(), .sqlstate = {}});

  // Values bind by position, so a new column means changing the column list, the VALUES list and
  // this list together. Optional text and integer keys without a fallback bind NULL. The user is
  // bound twice in different types: user 42 goes in as the number 42 for user_id and as the text
  // "42" for creator and updater.
  auto params = pg::params(id,                                                      // $1
                           json::text_key(body, "name").value_or(""),               // $2
                           json::text_key(body, "description"),                     // $3
                           api::int16_param(body, "status").value_or(0),                 // $4
                           *external_app_id,                                        // $5
                           json::text_key(body, "appCategory"),                     // $6
                           json::text_key(body, "appLogoUrl"),                      // $7
                           json::text_key(body, "appTagline"),                      // $8
                           json::integer_key(body, "appCategoryId"),                // $9
                           json::text_key(body, "companyHqRegion"),                 // $10
                           json::text_key(body, "companyStage"),                    // $11
                           json::text_key(body, "platform"),                        // $12
                           api::json_param_or_empty_array(body, "previewScreens"),       // $13
                           api::json_param_or_empty_array(body, "allAppCategories"),     // $14
                           json::text_key(body, "previewVideoUrl"),                 // $15
                           api::json_param_or_empty_array(body, "allAppCategoriesIds"),  // $16
                           user_id,                                                 // $17
                           api::json_param(body, "process"),                             // $18
                           std::to_string(user_id));                                // $19
  auto inserted = co_await pool->query(insert_app_sql, params);
  if (!inserted) co_return std::unexpected(std::move(inserted.error()));
  // The id is the one passed in, not read back from the database.
  co_return id;
}

}  // namespace tarnwick::catalogue
