#pragma once
// The composition root: the application built from the settings, a pool and
// executors — the features' configs, the route table and pipeline, and what
// the features register for the host to run (metrics families, readiness
// checks, after-request hooks), with the ops listener's application. The
// service (main.cpp) and the tests' in-process server both build it here;
// main.cpp keeps what belongs to the process: command line, logging,
// threads, sockets, signals and the service manager.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "api/pipeline.hpp"
#include "auth/session_config.hpp"
#include "content/content_config.hpp"
#include "host/ops.hpp"
#include "settings_list.hpp"
#include "host/startup_error.hpp"
#include "storage/storage_config.hpp"

namespace tarnwick::pg {
class NotifyChannel;
class Pool;
}  // namespace tarnwick::pg

namespace tarnwick {

// The features' configs, which the route table's handlers are bound to.
struct FeatureSet {
  auth::SessionConfig sessions;
  storage::StorageConfig storage;
  content::ContentConfig content;
};

// The features' configs from the settings; `files` runs their file-system work.
FeatureSet feature_configs(const Settings& settings, boost::asio::any_io_executor files);

// The database steps before serving, in order: the pool over `executors`,
// checked; the administrator's row; a warning for missing indexes; and the
// end of administrator sessions left by an earlier administration system.
boost::asio::awaitable<std::expected<std::shared_ptr<pg::Pool>, StartupError>> open_database(
    std::vector<boost::asio::any_io_executor> executors, const Settings& settings);

// Work the features start once before serving, which ends on its own.
void start_housekeeping(const FeatureSet& features);

class Service {
 public:
  // Where processes of this service on the same database tell each other
  // of failed sign-ins and catalogue writes (instance_events.hpp).
  struct Sharing {
    boost::asio::any_io_executor executor;  // a request thread's
    std::string database_url;
  };

  // `blocking` parses large inputs; `sharing` none: this process shares
  // nothing with others. The pool may be null (tests without a database).
  Service(FeatureSet features, std::shared_ptr<pg::Pool> pool, boost::asio::any_io_executor blocking,
          std::optional<Sharing> sharing = std::nullopt);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  const FeatureSet& features() const { return features_; }
  // The main listener's application.
  api::Pipeline& pipeline() { return *pipeline_; }
  // The ops listener's application.
  http::OpsApplication& ops() { return *ops_; }

  // After serving: stops sharing with other processes.
  boost::asio::awaitable<void> close();

 private:
  FeatureSet features_;
  std::shared_ptr<pg::NotifyChannel> events_;
  std::unique_ptr<api::Pipeline> pipeline_;
  std::unique_ptr<http::OpsApplication> ops_;
};

}  // namespace tarnwick
