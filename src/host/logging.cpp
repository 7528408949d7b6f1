#include "host/logging.hpp"

#include <atomic>
#include <chrono>
#include <forward_list>
#include <memory>
#include <mutex>

#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "host/log_format.hpp"

namespace tarnwick::log {
namespace {

// Every filter ever installed stays alive until the process ends: any thread
// may be reading one at any moment (even during exit), and install runs a
// handful of times at most.
struct FilterStore {
  std::mutex mutex;
  std::forward_list<Filter> filters;
};

const Filter* keep(Filter filter) {
  static auto* store = new FilterStore;
  std::lock_guard lock(store->mutex);
  store->filters.push_front(std::move(filter));
  return &store->filters.front();
}

const Filter& default_filter() {
  static const Filter* filter = keep(Filter::service_default());
  return *filter;
}

constinit std::atomic<const Filter*> installed_filter{nullptr};
constinit std::atomic<Format> line_format{Format::text};
constinit thread_local const RequestContext* current_request = nullptr;
// Quick rejection of levels no target passes; info is the default's lowest.
constinit std::atomic<int> most_verbose_level{static_cast<int>(Level::info)};

const Filter& active_filter() {
  const Filter* filter = installed_filter.load(std::memory_order_acquire);
  return filter != nullptr ? *filter : default_filter();
}

// The lines are laid out by format_line; spdlog supplies the thread-safe
// stdout sink. Flushed after every line because readers (log shippers, the
// service's own tests) follow stdout of a running process. Never destroyed,
// so threads still logging while the process exits find it intact.
spdlog::logger& stdout_logger() {
  static spdlog::logger* logger = [] {
    auto* created = new spdlog::logger("tarnwick", std::make_shared<spdlog::sinks::stdout_sink_mt>());
    created->set_pattern("%v");
    created->set_level(spdlog::level::trace);
    created->flush_on(spdlog::level::trace);
    return created;
  }();
  return *logger;
}

}  // namespace

void install(const std::optional<std::string>& directive) {
  std::optional<Filter> parsed;
  if (directive) parsed = Filter::parse(*directive);
  const Filter* filter = parsed ? keep(std::move(*parsed)) : &default_filter();
  most_verbose_level.store(filter->most_verbose_level(), std::memory_order_relaxed);
  installed_filter.store(filter, std::memory_order_release);
}

void set_format(Format format) { line_format.store(format, std::memory_order_relaxed); }

const RequestContext* current_context() { return current_request; }

ContextScope::ContextScope(const RequestContext* context) : saved_(current_request) { current_request = context; }
ContextScope::~ContextScope() { current_request = saved_; }

bool enabled(Level level, std::string_view target) {
  if (static_cast<int>(level) < most_verbose_level.load(std::memory_order_relaxed)) return false;
  return active_filter().enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  if (!enabled(level, target)) return;
  std::string_view request_id;
  if (const RequestContext* context = current_request) request_id = context->request_id;
  const auto now = std::chrono::system_clock::now();
  auto line = line_format.load(std::memory_order_relaxed) == Format::json
                  ? format_json_line(now, level, target, message, fields, request_id)
                  : format_line(now, level, target, message, fields, request_id);
  stdout_logger().log(spdlog::level::info, spdlog::string_view_t(line.data(), line.size()));
}

}  // namespace tarnwick::log
