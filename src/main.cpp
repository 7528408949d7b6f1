// Entry point: the command line (command_line.hpp), or start-up in its fixed
// order, then serve until SIGINT.

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/pipeline.hpp"
#include "api_document.hpp"
#include "auth/identity.hpp"
#include "auth/sign_in_metrics.hpp"
#include "auth/session_config.hpp"
#include "auth/token_issuance.hpp"
#include "content/catalogue_writes.hpp"
#include "command_line.hpp"
#include "host/cpu_count.hpp"
#include "host/dotenv.hpp"
#include "host/endpoint_text.hpp"
#include "host/env_reader.hpp"
#include "host/io_threads.hpp"
#include "host/listen_fds.hpp"
#include "host/logging.hpp"
#include "host/ops.hpp"
#include "host/pg/notify_channel.hpp"
#include "host/pg/pool.hpp"
#include "host/server.hpp"
#include "host/settings.hpp"
#include "host/startup_error.hpp"
#include "host/systemd_notify.hpp"
#include "host/test_wedge.hpp"
#include "host/watchdog.hpp"
#include "instance_events.hpp"
#include "route_table.hpp"
#include "startup_database.hpp"
#include "startup_indexes.hpp"
#include "storage/file_metrics.hpp"
#include "storage/file_tasks.hpp"
#include "storage/storage_dir_check.hpp"
#include "storage/storage_config.hpp"

namespace asio = boost::asio;
using namespace tarnwick;

namespace {

StartupError failure(std::string text, std::optional<std::string> cause = std::nullopt) {
  StartupError error{std::move(text), {}};
  if (cause) error.causes.push_back(std::move(*cause));
  return error;
}

std::optional<std::string> environment(std::string_view key) {
  const char* value = std::getenv(std::string(key).c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

// The one-line state the service manager shows while serving.
std::string serving_status(const Settings& settings, std::size_t threads) {
  std::string status = "serving on " + endpoint_text(settings.listen_endpoint);
  if (settings.ops_endpoint) status += ", ops on " + endpoint_text(*settings.ops_endpoint);
  return status + ", " + std::to_string(threads) + (threads == 1 ? " thread" : " threads");
}

// Listens on the passed socket when there is one, else binds `endpoint`.
boost::system::error_code listen(http::Server& server, std::optional<int> passed,
                                 const asio::ip::tcp::endpoint& endpoint) {
  return passed ? server.adopt(*passed) : server.bind(endpoint);
}

asio::awaitable<std::optional<StartupError>> start_and_serve(http::IoThreads& threads, asio::thread_pool& files,
                                                             PassedSockets passed, const SystemdNotifier& notifier) {
  const auto request_threads = co_await asio::this_coro::executor;

  // Settings are read on the blocking pool: reading them creates the storage
  // directory.
  co_await asio::post(files.get_executor(), asio::use_awaitable);
  auto settings = load_settings(process_env_reader());
  co_await asio::post(request_threads, asio::use_awaitable);
  if (!settings) co_return settings.error();

  // A named local: g++ 12 mishandles temporaries with destructors inside a
  // co_await expression.
  std::vector<asio::any_io_executor> pool_executors = threads.executors();
  auto pool = co_await open_checked_pool(std::move(pool_executors), *settings);
  if (!pool) co_return pool.error();
  if (auto admin = co_await check_admin_row(**pool)) co_return admin;

  // Missing indexes slow the listings down but never stop the service.
  co_await warn_missing_indexes(*pool);

  // The administrator's token rows without this service's session marker
  // belong to an earlier administration system; those sessions end here.
  const pg::Params no_params;
  auto revoked_access = co_await (*pool)->query(auth::revoke_foreign_access, no_params);
  if (!revoked_access) co_return failure("revoke legacy admin access tokens", revoked_access.error().message);
  auto revoked_refresh = co_await (*pool)->query(auth::revoke_foreign_refresh, no_params);
  if (!revoked_refresh) co_return failure("revoke legacy admin refresh tokens", revoked_refresh.error().message);
  if (revoked_access->affected() != 0 || revoked_refresh->affected() != 0)
    log::info("revoked legacy admin sessions during cookie-auth migration",
              {{"revoked_access", std::to_string(revoked_access->affected())},
               {"revoked_refresh", std::to_string(revoked_refresh->affected())}});

  auth::register_sign_in_metrics();
  storage::register_file_metrics();
  const auth::SessionConfig sessions = auth::SessionConfig::from(*settings);
  const storage::StorageConfig storage = storage::StorageConfig::from(*settings, files.get_executor());
  storage::sweep_stale_uploads(storage);
  const content::ContentConfig content = content::ContentConfig::from(*settings);
  // Other processes of this service on the same database hear of this one's
  // failed sign-ins and catalogue writes, and it of theirs.
  const auto events = pg::NotifyChannel::create(request_threads, settings->database_url);
  share_login_attempts(events, *sessions.login_attempts);
  auto write_news = share_catalogue_writes(events, content.screen_totals.get());
  events->start();
  api::Pipeline pipeline(route_table({sessions, storage, content}),
                         api::Services{*pool, &auth::optional_user_id, files.get_executor(),
                                       {content::catalogue_write_hook(content.screen_totals, std::move(write_news))}});
  http::ConnectionLimits limits;
  limits.max_connections = settings->max_connections;
  limits.body_budget_bytes = settings->body_budget_bytes;
  auto server = std::make_shared<http::Server>(threads, pipeline, settings->ip_allowlist,
                                               http::CorsPolicy(settings->cors_origins), limits);

  // A passed socket is logged with the address it is really bound to.
  if (passed.api) settings->listen_endpoint = socket_local_endpoint(*passed.api).value_or(settings->listen_endpoint);
  // A passed socket named "ops" starts the ops listener even without OPS_BIND.
  if (passed.ops)
    if (auto passed_ops = socket_local_endpoint(*passed.ops)) settings->ops_endpoint = *passed_ops;
  log::info("Tarnwick Vorn API starting",
            {{"addr", endpoint_text(settings->listen_endpoint)},
             {"admin_username", settings->admin_username},
             {"allowlist_enabled", settings->ip_allowlist.empty() ? "false" : "true"},
             {"allowlist_entries", std::to_string(settings->ip_allowlist.size())},
             {"worker_threads", std::to_string(threads.size())}});

  if (auto ec = listen(*server, passed.api, settings->listen_endpoint)) co_return failure(ec.message());

  // The ops listener, when OPS_BIND asks for one: its own plain server, under
  // the same allowlist.
  http::OpsApplication ops_application(*pool, {storage::storage_dir_check(settings->file_storage_dir)},
                                       http::OpsDocument{"/openapi.json", embedded::openapi_json});
  std::shared_ptr<http::Server> ops;
  if (settings->ops_endpoint) {
    http::ConnectionLimits ops_limits;
    ops_limits.max_connections = 64;
    ops = std::make_shared<http::Server>(threads, ops_application, settings->ip_allowlist,
                                         http::CorsPolicy(std::vector<std::string>{}), ops_limits);
    ops->set_plain(true);
    if (auto ec = listen(*ops, passed.ops, *settings->ops_endpoint))
      co_return failure("bind OPS_BIND " + endpoint_text(*settings->ops_endpoint), ec.message());
    log::info("ops listener starting", {{"addr", endpoint_text(*settings->ops_endpoint)}});
  }
  notifier.ready(serving_status(*settings, threads.size()));

  // SIGINT starts a graceful shutdown. The signal stays registered until the
  // process ends, so a second SIGINT while draining is swallowed.
  asio::signal_set signals(threads.context(0));
  boost::system::error_code signal_ec;
  signals.add(SIGINT, signal_ec);
  const auto drain = [server, ops, &notifier] {
    notifier.stopping("draining: answering requests in progress");
    server->shutdown();
    if (ops) ops->shutdown();
  };
  if (signal_ec) {
    drain();
  } else {
    signals.async_wait([drain](const boost::system::error_code& ec, int) {
      if (!ec) drain();
    });
  }
  if (ops) {
    using namespace asio::experimental::awaitable_operators;
    co_await (server->serve() && ops->serve());
  } else {
    co_await server->serve();
  }
  co_await events->close();
  (*pool)->close();
  co_return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  if (const auto done = run_command_line(argc, argv)) return *done;

  // The .env file may set the log filter, so it comes before logging.
  load_dotenv();
  log::install(environment("VORN_LOG"));
  // The layout too, so that every line has it; load_settings checks it again.
  if (auto format = load_log_format(process_env_reader())) {
    log::set_format(*format);
  } else {
    std::fputs(format_startup_error(format.error()).c_str(), stderr);
    return 1;
  }
  // Before any other thread exists: taking the passed sockets changes the
  // environment.
  auto passed = take_passed_sockets();
  if (!passed) {
    std::fputs(format_startup_error(passed.error()).c_str(), stderr);
    return 1;
  }

  // One request thread per CPU the process may use (see io_threads.hpp), or
  // as many as WORKER_THREADS says; load_settings checks it again in order.
  auto worker_threads = load_worker_threads(process_env_reader());
  if (!worker_threads) {
    std::fputs(format_startup_error(worker_threads.error()).c_str(), stderr);
    return 1;
  }
  http::IoThreads threads(worker_threads->value_or(usable_cpu_count()));
  asio::thread_pool files(4);
  const SystemdNotifier notifier = SystemdNotifier::from_environment();
  const Watchdog watchdog(threads, notifier, watchdog_timeout_from_environment());
  install_test_wedge(threads);

  std::optional<StartupError> outcome;
  bool finished = false;
  asio::co_spawn(threads.context(0), start_and_serve(threads, files, *passed, notifier),
                 [&](std::exception_ptr thrown, std::optional<StartupError> result) {
                   finished = true;
                   outcome = std::move(result);
                   if (thrown) {
                     try {
                       std::rethrow_exception(thrown);
                     } catch (const std::exception& e) {
                       outcome = failure("serving failed", e.what());
                     }
                   }
                   // Every request has been answered by now; whatever is still
                   // scheduled (pool housekeeping) can go.
                   threads.stop();
                 });

  threads.run();
  files.join();

  if (!finished) return 1;
  if (outcome) {
    std::fputs(format_startup_error(*outcome).c_str(), stderr);
    return 1;
  }
  return 0;
}
