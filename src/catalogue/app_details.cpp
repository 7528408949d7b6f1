// One app's live versions, newest first, each with all of its live sections
// as one flat list ordered by `orders` and each section's live screens in
// `orders`: the whole tree from a single statement, so it is one consistent
// snapshot. The app row is joined only for the logo a version lacks; the
// app's own deleted flag and status are not consulted.

#include "catalogue/handlers.hpp"
#include "api/json_objects.hpp"
#include "api/listing.hpp"
#include "catalogue/query_records.hpp"
#include "api/db_failure.hpp"

namespace tarnwick::catalogue {

namespace {

constexpr std::string_view select_head = "SELECT ";
constexpr std::string_view sections_head = "COALESCE((SELECT json_agg(";
constexpr std::string_view details_tail =
    " ORDER BY s.orders) FROM zem_app_section s WHERE s.app_info_id=ai.id AND s.deleted=0),'[]'::json)) "
    "FROM zem_app_info ai LEFT JOIN zem_app a ON a.id=ai.app_id AND a.deleted=0 WHERE ai.app_id=$1 AND "
    "ai.deleted=0 ORDER BY ai.create_time DESC";
constexpr std::string_view app_details_sql = api::joined_sql<select_head, api::version_object_open_sql, sections_head,
                                                             api::section_object_sql, details_tail>;

}  // namespace

api::Reply app_details(Context& ctx, const AppDetailsQuery& query, api::Anonymous) {
  auto params = pg::params(query.app_id);
  auto versions = co_await api::query_json_array(ctx.pool, app_details_sql, params);
  if (!versions) co_return api::failed_call(versions.error());
  co_return api::Envelope::ok(std::move(*versions));
}

}  // namespace tarnwick::catalogue
