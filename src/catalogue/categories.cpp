// Every live category as one flat list in display order (ties by id); the
// hierarchy travels in `parentId` and hidden categories are listed too, the
// front end decides what to show.

#include "catalogue/handlers.hpp"
#include "api/json_objects.hpp"
#include "api/listing.hpp"
#include "api/db_failure.hpp"

namespace tarnwick::catalogue {

namespace {

constexpr std::string_view select_head = "SELECT ";
constexpr std::string_view categories_tail = " FROM zem_app_category WHERE deleted=0 ORDER BY order_num,id";
constexpr std::string_view categories_sql = api::joined_sql<select_head, api::category_object_sql, categories_tail>;

}  // namespace

api::Reply categories(Context& ctx, const api::NoInput&, api::Anonymous) {
  pg::Params none;
  auto list = co_await api::query_json_array(ctx.pool, categories_sql, none);
  if (!list) co_return api::failed_call(list.error());
  co_return api::Envelope::ok(std::move(*list));
}

}  // namespace tarnwick::catalogue
