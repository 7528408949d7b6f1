#include "service.hpp"

#include <string>
#include <utility>

#include "api_document.hpp"
#include "auth/identity.hpp"
#include "auth/sign_in_metrics.hpp"
#include "auth/token_issuance.hpp"
#include "content/catalogue_writes.hpp"
#include "host/logging.hpp"
#include "host/pg/notify_channel.hpp"
#include "host/pg/pool.hpp"
#include "instance_events.hpp"
#include "route_table.hpp"
#include "startup_database.hpp"
#include "startup_indexes.hpp"
#include "storage/file_metrics.hpp"
#include "storage/file_tasks.hpp"
#include "storage/storage_dir_check.hpp"

namespace tarnwick {

namespace asio = boost::asio;

namespace {

StartupError failure(std::string text, std::string cause) { return StartupError{std::move(text), {std::move(cause)}}; }

// The administrator's token rows without this service's session marker
// belong to an earlier administration system; those sessions end here.
asio::awaitable<std::optional<StartupError>> revoke_legacy_sessions(pg::Pool& pool) {
  const pg::Params no_params;
  auto revoked_access = co_await pool.query(auth::revoke_foreign_access, no_params);
  if (!revoked_access) co_return failure("revoke legacy admin access tokens", revoked_access.error().message);
  auto revoked_refresh = co_await pool.query(auth::revoke_foreign_refresh, no_params);
  if (!revoked_refresh) co_return failure("revoke legacy admin refresh tokens", revoked_refresh.error().message);
  if (revoked_access->affected() != 0 || revoked_refresh->affected() != 0)
    log::info("revoked legacy admin sessions during cookie-auth migration",
              {{"revoked_access", std::to_string(revoked_access->affected())},
               {"revoked_refresh", std::to_string(revoked_refresh->affected())}});
  co_return std::nullopt;
}

// What each feature registers with the host's metrics.
void register_metrics() {
  auth::register_sign_in_metrics();
  storage::register_file_metrics();
}

// What the ops listener's readiness checks after the database, in order.
std::vector<http::ReadinessCheck> readiness_checks(const FeatureSet& features) {
  return {storage::storage_dir_check(features.storage.file_storage_dir)};
}

// What the pipeline runs after a request that may have written.
api::WriteHooks write_hooks(const FeatureSet& features, content::CatalogueWriteNews news) {
  return {content::catalogue_write_hook(features.content.screen_totals, std::move(news))};
}

}  // namespace

FeatureSet feature_configs(const Settings& settings, asio::any_io_executor files) {
  return FeatureSet{
      auth::SessionConfig::from(settings),
      storage::StorageConfig::from(settings, std::move(files)),
      content::ContentConfig::from(settings),
  };
}

asio::awaitable<std::expected<std::shared_ptr<pg::Pool>, StartupError>> open_database(
    std::vector<asio::any_io_executor> executors, const Settings& settings) {
  auto pool = co_await open_checked_pool(std::move(executors), settings);
  if (!pool) co_return std::unexpected(pool.error());
  if (auto admin = co_await check_admin_row(**pool)) co_return std::unexpected(std::move(*admin));
  // Missing indexes slow the listings down but never stop the service.
  co_await warn_missing_indexes(*pool);
  if (auto revoked = co_await revoke_legacy_sessions(**pool)) co_return std::unexpected(std::move(*revoked));
  co_return std::move(*pool);
}

void start_housekeeping(const FeatureSet& features) { storage::sweep_stale_uploads(features.storage); }

Service::Service(FeatureSet features, std::shared_ptr<pg::Pool> pool, asio::any_io_executor blocking,
                 std::optional<Sharing> sharing)
    : features_(std::move(features)) {
  register_metrics();
  content::CatalogueWriteNews news;
  if (sharing) {
    // Other processes of this service on the same database hear of this
    // one's failed sign-ins and catalogue writes, and it of theirs.
    events_ = pg::NotifyChannel::create(sharing->executor, std::move(sharing->database_url));
    share_login_attempts(events_, *features_.sessions.login_attempts);
    news = share_catalogue_writes(events_, features_.content.screen_totals.get());
    events_->start();
  }
  pipeline_ = std::make_unique<api::Pipeline>(
      route_table({features_.sessions, features_.storage, features_.content}),
      api::Services{pool, &auth::optional_user_id, std::move(blocking), write_hooks(features_, std::move(news))});
  ops_ = std::make_unique<http::OpsApplication>(std::move(pool), readiness_checks(features_),
                                                http::OpsDocument{"/openapi.json", embedded::openapi_json});
}

Service::~Service() = default;

asio::awaitable<void> Service::close() {
  if (events_) co_await events_->close();
}

}  // namespace tarnwick
