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

boost::asio::awaitable<ApiResponse> upload_url(const StorageConfig& config, api::Context& ctx,
                                               const MultipartBody& body, api::SignedIn caller) {
  auto form = read_upload_form(body.boundary, body.bytes, body.complete);
  if (!form) co_return api_error(400, "读取上传文件失败");
  if (!form->content) co_return api_error(400, "缺少 file");
  const std::string& content = *form->content;

  const std::string base_name = upload_base_name(form->file_name);
  auto relative = co_await stored_path_for(config, *form, base_name);
  if (!relative) co_return relative.error();

  // The write goes through a temporary file renamed over the target, so a
  // failure never leaves a partial file under the stored path.
  auto written = co_await write_stored_file(config, *relative, content);
  if (!written) {
    log::error("local file upload failed", {{"e", written.error().describe()}});
    co_return api_error(500, "文件上传失败");
  }

  const std::string url = public_file_url(config.file_public_base_url, *relative);
  const std::int64_t id = api::new_id();
  const std::string creator = std::to_string(caller.user_id);
  auto insert_params = pg::params(id, config.file_config_id, form->file_name, *relative, url, form->content_type,
                                  static_cast<std::int32_t>(content.size()), creator);
  auto inserted = co_await ctx.pool->query(insert_file_sql, insert_params);
  if (!inserted) {
    log::error("infra_file insert failed", {{"e", inserted.error().debug()}});
    // The file stays when another live record points to it (identical
    // content uploaded before), or when that cannot be known.
    auto shared = co_await path_used_by_other_record(ctx.pool, config.file_config_id, *relative, id);
    if (shared && !*shared) {
      auto removed = co_await remove_stored_file(config, *relative);
      (void)removed;
    }
    co_return api_error(500, "保存文件记录失败");
  }

  metrics::upload_stored(content.size());
  json::ObjectWriter data;
  data.integer("id", id).string("url", url);
  co_return ApiResponse::ok(data.finish());
}

}  // namespace tarnwick::storage
