// Every live category as one flat list in display order (ties by id); the
// hierarchy travels in `parentId` and hidden categories are listed too, the
// front end decides what to show.

#include "catalogue/endpoints.hpp"
#include "catalogue/listing.hpp"
#include "host/db_failure.hpp"

namespace tarnwick::catalogue {

namespace {

constexpr std::string_view categories_sql =
    "SELECT jsonb_build_object('id',id,'parentId',parent_id,'platformType',platform_type,'slug',slug,"
    "'displayName',display_name,'definition',definition,'orderNum',order_num,'hidden',hidden,"
    "'synonyms',COALESCE(synonyms,'[]'::jsonb),'contentCountsJson',COALESCE(content_counts_json,'{}'::jsonb),"
    "'exampleScreensJson',COALESCE(example_screens_json,'[]'::jsonb),'route',route,'createTime',create_time) "
    "FROM zem_app_category WHERE deleted=0 ORDER BY order_num,id";

}  // namespace

HandlerResult categories(http::RequestContext& ctx) {
  pg::Params none;
  auto list = co_await query_json_array(ctx.state.pool, categories_sql, none);
  if (!list) co_return envelope_response(database_failure(list.error()));
  co_return envelope_response(ApiResponse::ok(std::move(*list)));
}

}  // namespace tarnwick::catalogue
