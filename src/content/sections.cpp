// Maintaining the section tree of an app version.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/body_values.hpp"
#include "content/handlers.hpp"
#include "content/request_steps.hpp"
#include "content/requests.hpp"
#include "content/section_node.hpp"
#include "api/db_failure.hpp"
#include "content/failures.hpp"
#include "api/in_doubt.hpp"
#include "api/json_body.hpp"
#include "host/json/body_keys.hpp"
#include "host/json/writer.hpp"
#include "host/logging.hpp"
#include "host/pg/pool.hpp"

namespace tarnwick::content {

namespace {

constexpr std::string_view version_is_live = "SELECT EXISTS(SELECT 1 FROM zem_app_info WHERE id=$1 AND deleted=0)";

constexpr std::string_view update_section =
    "UPDATE zem_app_section SET name=COALESCE($2,name),actions=COALESCE($3,actions),orders=COALESCE($4,orders),"
    "video_url=COALESCE($5,video_url),parent_app_section_id=COALESCE($6,parent_app_section_id),"
    "app_info_id=COALESCE($7,app_info_id),parent_id=COALESCE($8,parent_id),"
    "app_section_id=COALESCE($9,app_section_id),update_time=NOW() WHERE id=$1 AND deleted=0";

constexpr std::string_view delete_section = "UPDATE zem_app_section SET deleted=1,update_time=NOW() WHERE id=$1";

// Whether a create whose COMMIT lost its answer was saved after all: any
// section the request inserted tells, as they commit together.
constexpr std::string_view section_saved = "SELECT 1 FROM zem_app_section WHERE id=$1";

struct PendingNode {
  json::View node;
  std::int64_t parent_id;
};

// The children of `node` in array order, each to hang under `parent_id`.
void push_children(std::vector<PendingNode>& stack, const json::View& node, std::int64_t parent_id) {
  const std::optional<json::View> children = node.find("appSections");
  if (!children || !children->is_array()) return;
  for (const json::View child : children->elements()) stack.push_back({child, parent_id});
}

// The first node of the tree below `root` (children in "appSections") with
// an over-long text; its field.
std::optional<api::BodyField> over_long_child(const json::View& root) {
  std::vector<json::View> stack{root};
  while (!stack.empty()) {
    const json::View node = stack.back();
    stack.pop_back();
    const std::optional<json::View> children = node.find("appSections");
    if (!children || !children->is_array()) continue;
    for (const json::View child : children->elements()) {
      if (const auto over = api::over_long_text(child, section_node_fields)) return over;
      stack.push_back(child);
    }
  }
  return std::nullopt;
}

}  // namespace

api::Reply section_create(Context& ctx, const json::Document& body, SignedIn signed_in) {
  const json::View root = body.root();
  const std::int64_t caller = signed_in.user_id;

  const std::optional<std::int64_t> app_info_id = json::integer_key(root, "appInfoId");
  if (!app_info_id) co_return api::failed(failures::app_info_id_missing);
  // A text longer than its column is refused before any statement, with the
  // answer its failed insert gave.
  if (const auto over = api::over_long_text(root, section_node_fields))
    co_return api::refuse_over_long(*over, failures::root_section_create_failed);
  if (const auto over = over_long_child(root)) co_return api::refuse_over_long(
        *over, failures::child_section_create_failed);

  const auto live = co_await live_row_exists(ctx.pool, version_is_live, *app_info_id);
  if (!live) co_return live.error();
  if (!*live) co_return api::failed(failures::version_missing);

  auto begun = co_await ctx.pool->begin();
  if (!begun) co_return api::failed_call(begun.error());
  pg::Transaction& transaction = *begun;

  const std::optional<std::int64_t> root_parent = json::integer_key(root, "parentId");
  const auto root_id = co_await insert_or_get_section_node(transaction, root, root_parent, *app_info_id, caller);
  if (!root_id) {
    co_return api::failed_call(root_id.error(), failures::root_section_create_failed,
                               {.what = "create section failed"});
  }
  // A section this request inserted (none when every node was reused).
  std::optional<std::int64_t> inserted_id;
  if (root_id->inserted) inserted_id = root_id->id;

  // Depth first, every parent before its children; the last pushed comes
  // first, so siblings are stored from the last array element to the first.
  std::vector<PendingNode> stack;
  push_children(stack, root, root_id->id);
  while (!stack.empty()) {
    const PendingNode pending = stack.back();
    stack.pop_back();
    const auto id =
        co_await insert_or_get_section_node(transaction, pending.node, pending.parent_id, *app_info_id, caller);
    if (!id) {
      co_return api::failed_call(id.error(), failures::child_section_create_failed, {.what = "create section failed"});
    }
    if (id->inserted) inserted_id = id->id;
    push_children(stack, pending.node, id->id);
  }

  const auto committed = co_await transaction.commit();
  if (!committed) {
    if (!committed.error().in_doubt || !inserted_id ||
        co_await api::resolve_in_doubt(ctx.pool, section_saved, *inserted_id, "zem_app_section",
                                        committed.error()) !=
            api::WriteOutcome::found) {
      co_return api::failed_call(committed.error(), failures::root_section_create_failed);
    }
  }

  json::ObjectWriter data;
  data.integer("id", root_id->id);
  co_return api::Envelope::ok(data.finish());
}

api::Reply section_update(Context& ctx, const json::Document& body, SignedIn) {
  const json::View fields = body.root();

  const std::optional<std::int64_t> id = json::integer_key(fields, "id");
  if (!id) co_return api::failed(failures::id_missing);
  if (const auto over = api::over_long_text(fields, section_update_fields))
    co_return api::refuse_over_long(*over, failures::section_update_failed);

  // Absent keys bind NULL and keep their column; "actions": null is a value
  // (JSON null) and is stored.
  const auto update_params =
      pg::params(*id, json::text_key(fields, "name"), api::json_param(fields, "actions"),
                 api::int32_param(fields, "orders"), json::text_key(fields, "videoUrl"),
                 json::text_key(fields, "parentAppSectionId"), json::integer_key(fields, "appInfoId"),
                 json::integer_key(fields, "parentId"), json::text_key(fields, "appSectionId"));
  const auto updated = co_await ctx.pool->query(update_section, update_params);
  if (!updated) co_return api::failed_call(updated.error(), failures::section_update_failed);
  if (updated->affected() == 0) co_return api::failed(failures::section_missing);
  co_return api::Envelope::ok("true");
}

// Only this row: children, screens and favourites are left as they are.
api::Reply section_delete(Context& ctx, const api::IdQuery& query, SignedIn) {
  co_return co_await delete_by_id(ctx, delete_section, query.id);
}

}  // namespace tarnwick::content
