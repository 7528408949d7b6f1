#include <cstdint>
#include <string>
#include <utility>

#include "api/row_ids.hpp"
#include "api/envelope.hpp"
#include "host/json/writer.hpp"
#include "host/logging.hpp"
#include "host/metrics.hpp"
#include "host/pg/pool.hpp"
#include "storage/file_endpoints.hpp"
#include "storage/file_records.hpp"
#include "storage/file_tasks.hpp"
#include "storage/multipart_body.hpp"
#include "storage/stored_name.hpp"
#include "storage/upload_form.hpp"

namespace tarnwick::storage {

namespace {

// The relative path the upload is stored at: the client's chosen path glued
// to the base name, or one derived from the content.
boost::asio::awaitable<std::expected<std::string, ApiResponse>> stored_path_for(const StorageConfig& config,
                                                                               const UploadForm& form,
                                                                               const std::string& base_name) {
  if (form.path) {
    if (auto candidate = chosen_path_candidate(*form.path, base_name)) {
      auto normalized = normalize_relative_path(*candidate);
      if (!normalized) {
        log::warn("rejected upload path", {{"e", normalized.error().describe()}});
        co_return std::unexpected(api_error(400, "文件路径不合法"));
      }
      if (const auto problem = stored_path_problem(*normalized)) {
        log::warn("rejected upload path", {{"e", *problem}});
        co_return std::unexpected(api_error(400, "文件路径不合法"));
      }
      co_return std::move(*normalized);
    }
  }
  auto digest = co_await digest_upload(config, *form.content);
  if (!digest) {
    log::error("local file upload failed", {{"e", "sha256 digest failed"}});
    co_return std::unexpected(api_error(500, "文件上传失败"));
  }
  co_return content_derived_path(*digest, base_name);
}

}  // namespace

api::Reply upload_url(const StorageConfig& config, api::Context& ctx, const MultipartBody& body,
                      api::SignedIn caller) {
  auto form = read_upload_form(body.boundary, body.bytes, body.complete);
  if (!form) co_return api_error(400, "读取上传文件失败");
  if (!form->content) co_return api_error(400, "缺少 file");
  const std::string& content = *form->content;

  const std::string base_name = upload_base_name(form->file_name);
  auto relative = co_await stored_path_for(config, *form, base_name);
  if (!relative) co_return relative.error();

  // Everything the record holds is checked before the disk is touched. The
  // URL grows with the path; the name and type are the file part's own, and
  // a record that could not hold them is answered as before, when the insert
  // refused them.
  const std::string url = public_file_url(config.file_public_base_url, *relative);
  if (const auto problem = column_text_problem(url, max_file_url_characters)) {
    log::warn("rejected upload path", {{"e", "public URL " + *problem}});
    co_return api_error(400, "文件路径不合法");
  }
  auto record_problem = column_text_problem(form->file_name, max_file_name_characters);
  if (record_problem) *record_problem = "file name " + *record_problem;
  if (!record_problem) {
    record_problem = column_text_problem(form->content_type, max_content_type_characters);
    if (record_problem) *record_problem = "content type " + *record_problem;
  }
  if (record_problem) {
    log::warn("rejected upload record", {{"e", *record_problem}});
    co_return api_error(500, "保存文件记录失败");
  }

  // The bytes first go to a synced temporary file beside the target. Then
  // the order depends on what the target holds:
  //   - nothing: the bytes are renamed into place (never over anything) and
  //     then recorded; a failed insert removes them again. A crash in between
  //     leaves a file without a record, never a record without its file.
  //   - a file (another record's, or identical content's): the record is
  //     saved first and the rename over the target comes last, so a failed
  //     insert leaves the old file exactly as it was; a crash in between
  //     leaves the new record with the old file and a temporary file that
  //     the start-up sweep removes.
  auto staged = co_await stage_stored_file(config, *relative, content);
  if (!staged) {
    log::error("local file upload failed", {{"e", staged.error().describe()}});
    co_return api_error(500, "文件上传失败");
  }
  auto placed = co_await place_staged_if_absent(config, *staged);
  if (!placed) {
    log::error("local file upload failed", {{"e", placed.error().describe()}});
    co_await discard_staged(config, *staged);
    co_return api_error(500, "文件上传失败");
  }

  const std::int64_t id = api::new_id();
  const std::string creator = std::to_string(caller.user_id);
  auto insert_params = pg::params(id, config.file_config_id, form->file_name, *relative, url, form->content_type,
                                  static_cast<std::int32_t>(content.size()), creator);
  auto inserted = co_await ctx.pool->query(insert_file_sql, insert_params);
  if (!inserted) {
    log::error("infra_file insert failed", {{"e", inserted.error().debug()}});
    if (*placed) {
      // Placed just now, but another upload of the same path may have been
      // recorded meanwhile (or that cannot be known): then the file stays.
      auto shared = co_await path_used_by_other_record(ctx.pool, config.file_config_id, *relative, id);
      if (shared && !*shared) {
        auto removed = co_await remove_placed_file(config, *staged);
        (void)removed;
      }
    } else {
      co_await discard_staged(config, *staged);
    }
    co_return api_error(500, "保存文件记录失败");
  }
  if (!*placed) {
    auto replaced = co_await replace_with_staged(config, *staged);
    if (!replaced) {
      // The record must not stay live for bytes it does not have.
      log::error("local file upload failed", {{"e", replaced.error().describe()}});
      co_await discard_staged(config, *staged);
      auto withdraw_params = pg::params(id);
      auto withdrawn = co_await ctx.pool->query(soft_delete_file_sql, withdraw_params);
      if (!withdrawn) log::error("infra_file withdraw failed", {{"e", withdrawn.error().debug()}});
      co_return api_error(500, "文件上传失败");
    }
  }

  metrics::upload_stored(content.size());
  json::ObjectWriter data;
  data.integer("id", id).string("url", url);
  co_return ApiResponse::ok(data.finish());
}

}  // namespace tarnwick::storage
