#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>

#include "api/db_failure.hpp"
#include "api/in_doubt.hpp"
#include "api/row_ids.hpp"
#include "api/envelope.hpp"
#include "host/json/writer.hpp"
#include "host/logging.hpp"
#include "storage/file_metrics.hpp"
#include "host/pg/pool.hpp"
#include "host/shielded.hpp"
#include "storage/failures.hpp"
#include "storage/handlers.hpp"
#include "storage/file_records.hpp"
#include "storage/file_tasks.hpp"
#include "storage/multipart_body.hpp"
#include "storage/stored_name.hpp"
#include "storage/upload_form.hpp"

namespace tarnwick::storage {

namespace {

// The relative path the upload is stored at: the client's chosen path glued
// to the base name, or one derived from the content.
boost::asio::awaitable<std::expected<std::string, api::Envelope>> stored_path_for(const StorageConfig& config,
                                                                               const UploadForm& form,
                                                                               const std::string& base_name) {
  if (form.path) {
    if (auto candidate = chosen_path_candidate(*form.path, base_name)) {
      auto normalized = normalize_relative_path(*candidate);
      if (!normalized) {
        log::warn("rejected upload path", {{"e", normalized.error().describe()}});
        co_return std::unexpected(api::failed(failures::path_invalid));
      }
      if (const auto problem = stored_path_problem(*normalized)) {
        log::warn("rejected upload path", {{"e", *problem}});
        co_return std::unexpected(api::failed(failures::path_invalid));
      }
      co_return std::move(*normalized);
    }
  }
  auto digest = co_await digest_upload(config, *form.content);
  if (!digest) {
    co_return std::unexpected(api::failed_call(pg::Error::outside_cause("sha256 digest failed"),
                                               failures::upload_failed, {.what = "local file upload failed"}));
  }
  co_return content_derived_path(*digest, base_name);
}

bool client_gone(const boost::asio::cancellation_state& state) {
  return state.cancelled() != boost::asio::cancellation_type::none;
}

// Soft-deletes the record `id` again; a failure leaves it live, which the log
// says with its id and path.
boost::asio::awaitable<bool> withdraw_record(const std::shared_ptr<pg::Pool>& pool, std::int64_t id,
                                             const std::string& relative) {
  auto withdrawn = co_await record_statement(pool, soft_delete_file_sql, pg::params(id));
  if (withdrawn) co_return true;
  log::error("infra_file withdraw failed",
             {{"e", withdrawn.error().debug()}, {"id", std::to_string(id)}, {"path", relative}});
  co_return false;
}

// After a failed insert: no live record may stay, and no file that only this
// upload put there. An insert whose answer was lost may have been saved, so
// its record is withdrawn first. The file goes even when that fails too (the
// database then most likely never saw the insert); the log names the record
// to check.
boost::asio::awaitable<void> take_back_upload(const StorageConfig& config, const std::shared_ptr<pg::Pool>& pool,
                                              StagedFile& staged, bool placed, std::int64_t id,
                                              const std::string& relative, const pg::Error& insert_error) {
  if (outcome_unknown(insert_error)) co_await withdraw_record(pool, id, relative);
  if (!placed) {
    // The target holds another upload's bytes, which stay.
    co_await discard_staged(config, staged);
    co_return;
  }
  auto removed = co_await remove_placed_file(config, staged);
  if (!removed) log::error("unrecorded upload removal failed", {{"e", removed.error().describe()}, {"path", relative}});
}

}  // namespace

api::Reply upload_url(const StorageConfig& config, api::Context& ctx, const MultipartBody& body,
                      api::SignedIn caller) {
  auto form = read_upload_form(body.boundary, body.bytes, body.complete);
  if (!form) co_return api::failed(failures::upload_unreadable);
  if (!form->content) co_return api::failed(failures::file_missing_in_form);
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
    co_return api::failed(failures::path_invalid);
  }
  auto record_problem = column_text_problem(form->file_name, max_file_name_characters);
  if (record_problem) *record_problem = "file name " + *record_problem;
  if (!record_problem) {
    record_problem = column_text_problem(form->content_type, max_content_type_characters);
    if (record_problem) *record_problem = "content type " + *record_problem;
  }
  if (record_problem) {
    co_return api::failed_call(api::refused_value(std::move(*record_problem)), failures::record_save_failed,
                               {.what = "rejected upload record"});
  }

  // A client that has left by now gets nothing written. From the first byte
  // on the disk, what follows runs to its end even if the client leaves: the
  // statements run shielded from the request's cancellation (record_statement),
  // and the file steps are not cancellable.
  if (client_gone(co_await boost::asio::this_coro::cancellation_state)) co_return api::failed(failures::upload_failed);

  // The bytes first go to a synced file without a name in the target's
  // directory (it vanishes with the process, however that ends). Then the
  // order depends on what the target holds:
  //   - nothing: the bytes are renamed into place (never over anything) and
  //     then recorded; a failed insert removes them again. A crash in between
  //     leaves a file without a record, never a record without its file.
  //   - a file (another record's, or identical content's): the record is
  //     saved first and the rename over the target comes last, so a failed
  //     insert leaves the old file exactly as it was; a crash in between
  //     leaves the new record with the old file (and at worst, in the few
  //     system calls of the rename, a temporary name that start-up removes).
  auto staged = co_await stage_stored_file(config, *relative, content);
  if (!staged) {
    co_return api::failed_call(pg::Error::outside_cause(staged.error().describe()), failures::upload_failed,
                               {.what = "local file upload failed"});
  }
  auto placed = co_await place_staged_if_absent(config, *staged);
  if (!placed) {
    const api::Envelope answer = api::failed_call(pg::Error::outside_cause(placed.error().describe()),
                                                failures::upload_failed, {.what = "local file upload failed"});
    co_await discard_staged(config, *staged);
    co_return answer;
  }

  const std::int64_t id = api::new_id();
  const std::string creator = std::to_string(caller.user_id);
  auto insert_params = pg::params(id, config.file_config_id, form->file_name, *relative, url, form->content_type,
                                  static_cast<std::int32_t>(content.size()), creator);
  auto inserted = co_await record_statement(ctx.pool, insert_file_sql, std::move(insert_params));
  // An insert whose answer was lost is looked up (shielded like the insert):
  // a saved record keeps its file and is answered as stored; a record that
  // may or may not exist keeps the file too, since a record without its
  // bytes is worse than bytes without a record.
  auto outcome = api::WriteOutcome::absent;
  if (!inserted && inserted.error().in_doubt) {
    const auto resolve_end = std::chrono::steady_clock::now() + api::in_doubt_budget + std::chrono::seconds(1);
    outcome = co_await run_shielded(api::resolve_in_doubt(ctx.pool, select_file_by_id_sql, id, "infra_file",
                                                            inserted.error()),
                                    resolve_end);
  }
  if (!inserted && outcome != api::WriteOutcome::found) {
    const api::Envelope answer =
        api::failed_call(inserted.error(), failures::record_save_failed, {.what = "infra_file insert failed"});
    if (outcome == api::WriteOutcome::unknown) {
      log::warn("upload kept: its record may have been saved", {{"id", std::to_string(id)}, {"path", *relative}});
      if (!*placed) co_await discard_staged(config, *staged);
    } else {
      co_await take_back_upload(config, ctx.pool, *staged, *placed, id, *relative, inserted.error());
    }
    co_return answer;
  }
  if (!*placed) {
    auto replaced = co_await replace_with_staged(config, *staged);
    if (!replaced) {
      // The record must not stay live for bytes it does not have.
      const api::Envelope answer = api::failed_call(pg::Error::outside_cause(replaced.error().describe()),
                                                  failures::upload_failed, {.what = "local file upload failed"});
      co_await discard_staged(config, *staged);
      co_await withdraw_record(ctx.pool, id, *relative);
      co_return answer;
    }
  }

  uploads.add();
  uploaded_bytes.add(content.size());
  json::ObjectWriter data;
  data.integer("id", id).string("url", url);
  co_return api::Envelope::ok(data.finish());
}

}  // namespace tarnwick::storage
