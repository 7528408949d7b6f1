// Every live category as one flat list in display order (ties by id); the
// hierarchy travels in `parentId` and hidden categories are listed too, the
// front end decides what to show.

#include "catalogue/endpoints.hpp"
#include "api/listing.hpp"
#include "api/db_failure.hpp"

namespace tarnwick::catalogue {

namespace {

constexpr std::string_view categories_sql =
    "SELECT jsonb_build_object('id',id,'parentId',parent_id,'platformType',platform_type,'slug',slug,"
    "'displayName',display_name,'definition',definition,'orderNum',order_num,'hidden',hidden,"
    "'synonyms',COALESCE(synonyms,'[]'::jsonb),'contentCountsJson',COALESCE(content_counts_json,'{}'::jsonb),"
    "'exampleScreensJson',COALESCE(example_screens_json,'[]'::jsonb),'route',route,'createTime',create_time) "
    "FROM zem_app_category WHERE deleted=0 ORDER BY order_num,id";

}  // namespace

api::Reply categories(Context& ctx, const api::NoInput&, api::Anonymous) {
  pg::Params none;
  auto list = co_await api::query_json_array(ctx.pool, categories_sql, none);
  if (!list) co_return database_failure(list.error());
  co_return ApiResponse::ok(std::move(*list));
}

}  // namespace tarnwick::catalogue
