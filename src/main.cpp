// Entry point: the command line (command_line.hpp), or start-up in its fixed
// order, then serve until SIGINT.

#include <cstdio>
#include <cstdlib>
#include <expected>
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

#include "command_line.hpp"
#include "host/cpu_count.hpp"
#include "host/dotenv.hpp"
#include "host/endpoint_text.hpp"
#include "host/env_reader.hpp"
#include "host/io_threads.hpp"
#include "host/listen_fds.hpp"
#include "host/logging.hpp"
#include "host/pg/pool.hpp"
#include "host/server.hpp"
#include "host/startup_error.hpp"
#include "host/systemd_notify.hpp"
#include "host/test_wedge.hpp"
#include "host/watchdog.hpp"
#include "service.hpp"
#include "settings_list.hpp"
#include "storage/settings.hpp"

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

// Settings are read, and the storage directory they name is created, on the
// blocking pool.
asio::awaitable<std::expected<Settings, StartupError>> read_settings(asio::thread_pool& files) {
  const auto request_threads = co_await asio::this_coro::executor;
  co_await asio::post(files.get_executor(), asio::use_awaitable);
  auto settings = load_settings(process_env_reader());
  auto storage_dir = settings ? storage::create_storage_dir(*settings) : std::expected<void, StartupError>();
  co_await asio::post(request_threads, asio::use_awaitable);
  if (settings && !storage_dir) co_return std::unexpected(std::move(storage_dir.error()));
  co_return settings;
}

// The main listener and, when OPS_BIND (or a passed socket named "ops") asks
// for one, the ops listener.
struct Listeners {
  std::shared_ptr<http::Server> api;
  std::shared_ptr<http::Server> ops;  // null: none
};

std::shared_ptr<http::Server> api_server(http::IoThreads& threads, Service& service, const Settings& settings) {
  http::ConnectionLimits limits;
  limits.max_connections = settings.max_connections;
  limits.body_budget_bytes = settings.body_budget_bytes;
  return std::make_shared<http::Server>(threads, service.pipeline(), settings.ip_allowlist,
                                        http::CorsPolicy(settings.cors_origins), limits);
}

// Its own plain server, under the same allowlist.
std::shared_ptr<http::Server> ops_server(http::IoThreads& threads, Service& service, const Settings& settings) {
  http::ConnectionLimits limits;
  limits.max_connections = 64;
  auto ops = std::make_shared<http::Server>(threads, service.ops(), settings.ip_allowlist,
                                            http::CorsPolicy(std::vector<std::string>{}), limits);
  ops->set_plain(true);
  return ops;
}

void log_starting(const Settings& settings, std::size_t threads) {
  log::info("Tarnwick Vorn API starting",
            {{"addr", endpoint_text(settings.listen_endpoint)},
             {"admin_username", settings.admin_username},
             {"allowlist_enabled", settings.ip_allowlist.empty() ? "false" : "true"},
             {"allowlist_entries", std::to_string(settings.ip_allowlist.size())},
             {"worker_threads", std::to_string(threads)}});
}

// Binds (or adopts) both listeners; the settings then name the addresses
// really listened on.
std::expected<Listeners, StartupError> open_listeners(http::IoThreads& threads, Service& service,
                                                      Settings& settings, const PassedSockets& passed) {
  Listeners listeners{api_server(threads, service, settings), nullptr};
  // A passed socket is logged with the address it is really bound to.
  if (passed.api) settings.listen_endpoint = socket_local_endpoint(*passed.api).value_or(settings.listen_endpoint);
  // A passed socket named "ops" starts the ops listener even without OPS_BIND.
  if (passed.ops)
    if (auto passed_ops = socket_local_endpoint(*passed.ops)) settings.ops_endpoint = *passed_ops;
  log_starting(settings, threads.size());

  if (auto ec = listen(*listeners.api, passed.api, settings.listen_endpoint))
    return std::unexpected(failure(ec.message()));
  if (settings.ops_endpoint) {
    listeners.ops = ops_server(threads, service, settings);
    if (auto ec = listen(*listeners.ops, passed.ops, *settings.ops_endpoint))
      return std::unexpected(failure("bind OPS_BIND " + endpoint_text(*settings.ops_endpoint), ec.message()));
    log::info("ops listener starting", {{"addr", endpoint_text(*settings.ops_endpoint)}});
  }
  return listeners;
}

// SIGINT starts a graceful shutdown. The signal stays registered as long as
// `signals` lives, so a second SIGINT while draining is swallowed.
void drain_on_sigint(asio::signal_set& signals, const Listeners& listeners, const SystemdNotifier& notifier) {
  boost::system::error_code signal_ec;
  signals.add(SIGINT, signal_ec);
  const auto drain = [listeners, &notifier] {
    notifier.stopping("draining: answering requests in progress");
    listeners.api->shutdown();
    if (listeners.ops) listeners.ops->shutdown();
  };
  if (signal_ec) {
    drain();
    return;
  }
  signals.async_wait([drain](const boost::system::error_code& ec, int) {
    if (!ec) drain();
  });
}

asio::awaitable<void> serve(const Listeners& listeners) {
  if (listeners.ops) {
    using namespace asio::experimental::awaitable_operators;
    co_await (listeners.api->serve() && listeners.ops->serve());
  } else {
    co_await listeners.api->serve();
  }
}

asio::awaitable<std::optional<StartupError>> start_and_serve(http::IoThreads& threads, asio::thread_pool& files,
                                                             PassedSockets passed, const SystemdNotifier& notifier) {
  const auto request_threads = co_await asio::this_coro::executor;
  auto settings = co_await read_settings(files);
  if (!settings) co_return settings.error();

  // A named local: g++ 12 mishandles temporaries with destructors inside a
  // co_await expression.
  std::vector<asio::any_io_executor> pool_executors = threads.executors();
  auto pool = co_await open_database(std::move(pool_executors), *settings);
  if (!pool) co_return pool.error();

  Service service(feature_configs(*settings, files.get_executor()), *pool, files.get_executor(),
                  Service::Sharing{request_threads, settings->database_url});
  start_housekeeping(service.features());
  auto listeners = open_listeners(threads, service, *settings, passed);
  if (!listeners) co_return listeners.error();
  notifier.ready(serving_status(*settings, threads.size()));

  asio::signal_set signals(threads.context(0));
  drain_on_sigint(signals, *listeners, notifier);
  co_await serve(*listeners);
  co_await service.close();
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
