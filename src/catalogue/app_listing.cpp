// The three app listings. What a caller sees is a visibility scope chosen
// from the caller's identity (and `type`), bound into the statement whose
// WHERE clause turns it into a row condition:
//
//   get-all: 0 anonymous       status 1, any owner
//            4 administrator   everything
//            5 other user      status 1, owned by user 1 or the caller
//   list, page:
//            0 anonymous       status 1, owned by user 1
//            1 signed in       any status, owned by user 1 or the caller
//            2 type=1          any status, owned by the caller
//            3 type=2          as 1, and a live favourite of the caller
//   An anonymous caller asking for type 1 or 2 owns nothing and has no
//   favourites, so the answer is empty without asking the database.

#include <cstdint>
#include <optional>
#include <string_view>

#include "api/json_objects.hpp"
#include "catalogue/handlers.hpp"
#include "api/listing.hpp"
#include "api/paging.hpp"
#include "catalogue/query_records.hpp"
#include "api/sql_text.hpp"

namespace tarnwick::catalogue {

namespace {

constexpr std::string_view select_head = "SELECT ";

constexpr std::string_view get_all_tail =
    " FROM zem_app a WHERE a.deleted=0 AND (($1=0 AND a.status=1) OR $1=4 OR ($1=5 AND a.status=1 AND a.user_id IN "
    "(1,$2))) ORDER BY a.create_time DESC";
constexpr std::string_view get_all_sql = api::joined_sql<select_head, api::app_object_sql, get_all_tail>;

constexpr std::string_view list_tail =
    " FROM zem_app a WHERE a.deleted=0 AND ($1::text IS NULL OR a.platform=$1) AND (($2=0 AND a.status=1 AND "
    "a.user_id=1) OR ($2=1 AND a.user_id IN (1,$3)) OR ($2=2 AND a.user_id=$3) OR ($2=3 AND a.user_id IN (1,$3) AND "
    "EXISTS (SELECT 1 FROM zem_user_favorite_app f WHERE f.app_id=a.id AND f.user_id=$3 AND f.deleted=0))) ORDER BY "
    "a.create_time DESC";
constexpr std::string_view list_sql = api::joined_sql<select_head, api::app_object_sql, list_tail>;

// Shared by the count and the list statement of the page endpoint.
constexpr std::string_view page_filter =
    "a.deleted=0\n"
    "        AND ($1::text IS NULL OR a.platform=$1)\n"
    "        AND ($2::text IS NULL OR a.name ILIKE '%'||$2||'%')\n"
    "        AND ($3::text IS NULL OR a.description ILIKE '%'||$3||'%')\n"
    "        AND ($4::text IS NULL OR a.app_category=$4)\n"
    "        AND ($5::bigint IS NULL OR COALESCE(a.all_app_categories_ids,'[]'::jsonb) @> "
    "jsonb_build_array($5::bigint))\n"
    "        AND (($6=0 AND a.status=1 AND a.user_id=1)\n"
    "          OR ($6=1 AND a.user_id IN (1,$7))\n"
    "          OR ($6=2 AND a.user_id=$7)\n"
    "          OR ($6=3 AND a.user_id IN (1,$7) AND EXISTS (SELECT 1 FROM zem_user_favorite_app f WHERE "
    "f.app_id=a.id AND f.user_id=$7 AND f.deleted=0)))";
constexpr std::string_view page_count_head = "SELECT COUNT(*) FROM zem_app a WHERE ";
constexpr std::string_view page_count_sql = api::joined_sql<page_count_head, page_filter>;
constexpr std::string_view from_apps_where = " FROM zem_app a WHERE ";
constexpr std::string_view page_list_tail = " ORDER BY a.id ASC LIMIT $8 OFFSET $9";
constexpr std::string_view page_list_sql =
    api::joined_sql<select_head, api::app_object_sql, from_apps_where, page_filter, page_list_tail>;

using Caller = std::optional<std::int64_t>;

// Bound where a statement needs the caller and there is none: no row's
// `user_id` holds it.
constexpr std::int64_t no_user = -1;
constexpr std::int64_t administrator = 1;

std::int32_t get_all_scope(const Caller& caller) {
  if (!caller) return 0;
  return *caller == administrator ? 4 : 5;
}

// nullopt: nothing can match, answer empty.
std::optional<std::int32_t> list_scope(const Caller& caller, std::optional<std::int32_t> type) {
  const bool own = type == 1;
  const bool favourites = type == 2;
  if (!caller) return (own || favourites) ? std::nullopt : std::optional<std::int32_t>(0);
  if (own) return 2;
  if (favourites) return 3;
  return 1;
}

}  // namespace

api::Reply app_get_all(Context& ctx, const api::NoInput&, api::OptionalCaller caller) {
  auto params = pg::params(get_all_scope(caller.user_id), caller.user_id.value_or(no_user));
  co_return co_await api::json_array_listing(ctx.pool, get_all_sql, params);
}

api::Reply app_list(Context& ctx, const AppListQuery& query, api::OptionalCaller caller) {
  const auto scope = list_scope(caller.user_id, query.type);
  if (!scope) co_return api::Envelope::ok("[]");
  auto params = pg::params(query.platform, *scope, caller.user_id.value_or(no_user));
  co_return co_await api::json_array_listing(ctx.pool, list_sql, params);
}

api::Reply app_page(Context& ctx, const PageQuery& query, api::OptionalCaller caller) {
  const api::Page page = api::page_of(query.paging);
  const auto scope = list_scope(caller.user_id, query.type);
  if (!scope) co_return api::Envelope::ok(api::empty_paged_answer());
  auto filter = pg::params(query.platform, query.name, query.description, query.app_category,
                           api::category_id_number(query.category_id), *scope, caller.user_id.value_or(no_user));
  co_return co_await api::paged_listing(ctx.pool, page_count_sql, page_list_sql, filter, page);
}

}  // namespace tarnwick::catalogue
