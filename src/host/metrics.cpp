/*
 * Collects the service's counters, gauges and latency histograms in one process-wide registry and
 * renders them as Prometheus text. Callers obtain a label from route_label and hand it to
 * request_finished, which counts the answer and files its latency under that label. Recording into
 * the registry's histograms and gauges uses relaxed atomics without a lock; only adding route
 * names and registering or rendering the features' families takes a mutex. Rendering reads while
 * recording goes on, so figures within one output may be moments apart.
 */
#include "host/metrics.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include <unistd.h>

#include "host/embedded.hpp"
#include "host/pg/pool.hpp"
#include "host/pg/types.hpp"

namespace tarnwick::metrics {
namespace {

// Enough for figures that stand alone. Where one value publishes other data, as route_count does
// for route_names, release and acquire are used instead.
constexpr auto relaxed = std::memory_order_relaxed;

// Upper bounds in seconds, Prometheus's usual latency buckets.
constexpr std::array<double, 11> bucket_bounds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

// Each bucket holds only its own observations; the running totals Prometheus expects are formed
// when the histogram is written.
struct Histogram {
  std::array<std::atomic<std::uint64_t>, bucket_bounds.size() + 1> buckets{};  // the last: above every bound
  std::atomic<std::uint64_t> sum_nanos{0};

  // A bound belongs to its own bucket, as "le" demands. 0.03 s passes 0.005, 0.01 and 0.025 and
  // lands at index 3, the 0.05 bucket; 12 s passes all eleven bounds and lands in the last one.
  void observe(std::chrono::steady_clock::duration elapsed) {
    const double seconds = std::chrono::duration<double>(elapsed).count();
    std::size_t bucket = 0;
    while (bucket < bucket_bounds.size() && seconds > bucket_bounds[bucket]) ++bucket;
    buckets[bucket].fetch_add(1, relaxed);
    // Whole nanoseconds let the sum be a plain integer addition; histogram() divides by 1e9 to get
    // seconds.
    sum_nanos.fetch_add(static_cast<std::uint64_t>(std::chrono::nanoseconds(elapsed).count()), relaxed);
  }
};

// The arrays sized by this never grow or move, which is what lets readers use a route's name and
// histogram without the lock.
constexpr std::size_t max_routes = 256;
// Must stay above the value of pg::ErrorKind::usage, because render indexes statement_failures up
// to and including that kind.
constexpr std::size_t error_kinds = 16;

struct Registry {
  // Route names: appended under the lock, read without it up to `route_count`.
  std::mutex route_mutex;
  // An entry is written once, before route_count covers it, and not changed afterwards.
  std::array<std::string, max_routes> route_names;
  std::atomic<std::size_t> route_count{0};
  std::array<Histogram, max_routes> latency;

  KeyedCounters<2048> requests;  // route << 32 | method << 16 | status
  KeyedCounters<128> api_codes;  // the code as unsigned 32 bits
  std::atomic<std::int64_t> in_flight{0};
  std::atomic<std::int64_t> open_connections{0};

  Histogram pool_wait;
  std::array<std::atomic<std::uint64_t>, error_kinds> statement_failures{};

  // The features' families, in registration order.
  struct Family {
    std::string name;
    std::string help;
    std::string label;                           // of `by_number`
    // Not owned: render reads through these pointers at every call, so the registered object must
    // outlive the last render.
    const Counter* counter = nullptr;            // one of the two
    const CountersByNumber* by_number = nullptr;
  };
  // Guards `families` against a registration that would reallocate the vector while render walks
  // it.
  std::mutex family_mutex;
  std::vector<Family> families;

  Registry() {
    // Slot 0 is filled before any caller can reach the registry, so the first name passed to
    // route_label, unless it is "other" itself, gets label 1.
    route_names[0] = "other";
    route_count.store(1, std::memory_order_release);
  }
};

// Never destroyed: connections may still count while the process exits.
Registry& registry() {
  static Registry* instance = new Registry;
  return *instance;
}

// These three characters are the ones the Prometheus text format requires to be escaped in a label
// value; a raw quote would end the value early and a raw newline would break the sample.
void append_label_value(std::string& out, std::string_view value) {
  for (char c : value) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
}

// Shortest form that reads back exactly for the bucket bounds ("0.005"),
// full precision for measured values.
std::string number(double value, int precision = 17) {
  char buffer[64];
  // The precision matters for bounds: 0.005 printed with 17 digits is 0.0050000000000000001, with
  // 6 it is 0.005. The longest 17-digit result fits the buffer easily.
  std::snprintf(buffer, sizeof buffer, "%.*g", precision, value);
  return buffer;
}

// Must come once per family, before its samples. The help text is written unescaped, so it has to
// be a single line without backslashes.
void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

// `labels` is the text inside the braces, already escaped; empty for none.
void sample(std::string& out, std::string_view name, std::string_view labels, std::string_view value) {
  out.append(name);
  if (!labels.empty()) out.append("{").append(labels).append("}");
  out.append(" ").append(value).append("\n");
}

// Only the value is escaped; the name must already be a valid label name. Results are joined with
// commas by the callers.
std::string label(std::string_view name, std::string_view value) {
  std::string out(name);
  out += "=\"";
  append_label_value(out, value);
  out += '"';
  return out;
}

// Turns separate bucket counts into running totals: counts of 2, 1 and 4 in the first three
// buckets are written as 2, 3 and 7.
void histogram(std::string& out, std::string_view name, std::string_view labels, const Histogram& h) {
  std::uint64_t cumulative = 0;
  // The comma belongs to the prefix, so a histogram without other labels does not start its braces
  // with one.
  const std::string prefix = labels.empty() ? std::string() : std::string(labels) + ",";
  for (std::size_t i = 0; i < bucket_bounds.size(); ++i) {
    cumulative += h.buckets[i].load(relaxed);
    sample(out, std::string(name) + "_bucket", prefix + label("le", number(bucket_bounds[i], 6)),
           std::to_string(cumulative));
  }
  cumulative += h.buckets.back().load(relaxed);
  sample(out, std::string(name) + "_bucket", prefix + "le=\"+Inf\"", std::to_string(cumulative));
  sample(out, std::string(name) + "_sum", labels, number(static_cast<double>(h.sum_nanos.load(relaxed)) / 1e9));
  // Reuses the running total, so the count equals the "+Inf" bucket even if observations arrive
  // during the loop. The sum is loaded separately and may differ by such an observation.
  sample(out, std::string(name) + "_count", labels, std::to_string(cumulative));
}

// The acquire load pairs with the release store in route_label: an index below the count has a
// completely written name.
std::string_view route_name(const Registry& r, std::uint64_t route) {
  return route < r.route_count.load(std::memory_order_acquire) ? std::string_view(r.route_names[route])
                                                               : std::string_view("other");
}

// A figure that cannot be read from /proc stays 0.
struct ProcessFigures {
  double start_time = 0;
  double cpu_seconds = 0;
  double resident_bytes = 0;
  double open_fds = 0;
};

ProcessFigures process_figures() {
  ProcessFigures figures;
  // The kernel reports CPU and start times in clock ticks; dividing by ticks per second gives
  // seconds.
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::ifstream stat_file("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  // The command name may hold spaces: fields are counted after its ')'.
  const auto close = stat.rfind(')');
  if (close != std::string::npos) {
    // Skips the ')' and the space after it, so the first word read is the state field.
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> values;
    for (std::string value; fields >> value;) values.push_back(value);
    // values[0] is field 3 (state): utime 14, stime 15, starttime 22, rss 24.
    if (values.size() > 21) {
      // An index is the field number less 3, so utime, field 14, is values[11]. User and system
      // time are added together.
      figures.cpu_seconds = (std::stod(values[11]) + std::stod(values[12])) / ticks;
      // The kernel gives the resident size in pages, hence the factor.
      figures.resident_bytes = std::stod(values[21]) * static_cast<double>(::sysconf(_SC_PAGESIZE));
      std::ifstream boot("/proc/stat");
      for (std::string key; boot >> key;) {
        if (key == "btime") {
          double btime = 0;
          boot >> btime;
          // starttime counts from boot and btime is the boot time in Unix seconds. With btime
          // 1000000, starttime 5000 and 100 ticks per second, the process started at 1000050.
          figures.start_time = btime + std::stod(values[19]) / ticks;
          break;
        }
      }
    }
  }
  // The error_code overloads keep a missing or unreadable directory from throwing; the walk then
  // just ends. Descriptors held open by this function itself are part of the count.
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec))
    figures.open_fds += 1;
  return figures;
}

}  // namespace

// The same name gives the same label however often it is asked for, since the search and the
// append happen under one lock.
RouteLabel route_label(std::string_view name) {
  Registry& r = registry();
  std::lock_guard lock(r.route_mutex);
  // Relaxed is enough here because every later writer holds the same mutex.
  const std::size_t count = r.route_count.load(relaxed);
  for (std::size_t i = 0; i < count; ++i)
    if (r.route_names[i] == name) return static_cast<RouteLabel>(i);
  // A full table is not an error: further new names share other_route and lose only their separate
  // figures.
  if (count == max_routes) return other_route;
  r.route_names[count] = std::string(name);
  // Stored after the name. The other order would let a reader without the lock see a string that
  // is still being assigned.
  r.route_count.store(count + 1, std::memory_order_release);
  return static_cast<RouteLabel>(count);
}

void connection_opened() { registry().open_connections.fetch_add(1, relaxed); }
void connection_closed() { registry().open_connections.fetch_sub(1, relaxed); }
// Needs exactly one request_finished for each call, or the in-flight gauge drifts.
void request_started() { registry().in_flight.fetch_add(1, relaxed); }

void request_finished(RouteLabel route, boost::beast::http::verb method, unsigned status,
                      std::chrono::steady_clock::duration latency) {
  Registry& r = registry();
  // Lowered before the status check, so a request that was never answered still leaves the gauge.
  r.in_flight.fetch_sub(1, relaxed);
  if (status == 0) return;  // never answered
  // Packs three values into one counter key; the masks keep method and status inside their 16
  // bits. Route 3, method value 2 and status 200 give 0x3000200C8, which render takes apart with
  // the same shifts.
  const std::uint64_t key = std::uint64_t{route} << 32 | (static_cast<std::uint64_t>(method) & 0xFFFF) << 16 |
                            (status & 0xFFFF);
  r.requests.add(key);
  if (route < max_routes) r.latency[route].observe(latency);
}

// Going through unsigned 32 bits keeps a negative code from being sign-extended over the whole
// 64-bit key: -1 is stored as 4294967295, and render casts it back to -1.
void api_code(std::int32_t code) { registry().api_codes.add(static_cast<std::uint32_t>(code)); }

void pool_wait(std::chrono::steady_clock::duration waited) { registry().pool_wait.observe(waited); }

// A kind outside the array is dropped rather than written past its end.
void statement_failed(std::size_t error_kind) {
  if (error_kind < error_kinds) registry().statement_failures[error_kind].fetch_add(1, relaxed);
}

namespace {

void register_family(Registry::Family family) {
  Registry& r = registry();
  std::lock_guard lock(r.family_mutex);
  // The first registration of a name wins and later ones are ignored, because a family may appear
  // only once in the output.
  for (const Registry::Family& known : r.families)
    if (known.name == family.name) return;
  r.families.push_back(std::move(family));
}

}  // namespace

void register_counter(std::string_view name, std::string_view help, const Counter& counter) {
  // Keeps the counter's address, not a copy, so later increments show up in render. The
  // initializer follows Family's member order: name, help, label, counter, by_number.
  register_family({std::string(name), std::string(help), {}, &counter, nullptr});
}

void register_counters(std::string_view name, std::string_view help, std::string_view label,
                       const CountersByNumber& counters) {
  register_family({std::string(name), std::string(help), std::string(label), nullptr, &counters});
}

// Writes each family's header directly before its samples. A null pool leaves out the families
// taken from the pool's stats; the wait histogram and statement failures live in the registry and
// are written either way.
std::string render(const pg::Pool* pool) {
  Registry& r = registry();
  std::string out;
  out.reserve(16 * 1024);

  family(out, "tarnwick_http_requests_total", "counter",
         "Requests answered by the main listener, by route template, method and status.");
  r.requests.each([&](std::uint64_t key, std::uint64_t count) {
    const auto method = static_cast<boost::beast::http::verb>((key >> 16) & 0xFFFF);
    sample(out, "tarnwick_http_requests_total",
           label("route", route_name(r, key >> 32)) + "," + label("method", boost::beast::http::to_string(method)) +
               "," + label("status", std::to_string(key & 0xFFFF)),
           std::to_string(count));
  });

  family(out, "tarnwick_http_request_duration_seconds", "histogram",
         "Time from the request head to the end of the answer, by route template.");
  // Read once, so a route added during the loop first appears in the next render.
  const std::size_t routes = r.route_count.load(std::memory_order_acquire);
  for (std::size_t route = 0; route < routes; ++route) {
    const Histogram& h = r.latency[route];
    bool used = false;
    // Every observation raises exactly one bucket, so all buckets at zero means no answer was
    // recorded. Such routes are skipped to keep the output short.
    for (const auto& bucket : h.buckets) used = used || bucket.load(relaxed) != 0;
    if (used) histogram(out, "tarnwick_http_request_duration_seconds", label("route", r.route_names[route]), h);
  }

  family(out, "tarnwick_http_requests_in_flight", "gauge", "Requests of the main listener being handled.");
  sample(out, "tarnwick_http_requests_in_flight", "", std::to_string(r.in_flight.load(relaxed)));
  family(out, "tarnwick_http_open_connections", "gauge", "Open client connections of the main listener.");
  sample(out, "tarnwick_http_open_connections", "", std::to_string(r.open_connections.load(relaxed)));

  family(out, "tarnwick_api_answers_total", "counter", "API answers by the code of their envelope.");
  r.api_codes.each([&](std::uint64_t key, std::uint64_t count) {
    sample(out, "tarnwick_api_answers_total",
           label("code", std::to_string(static_cast<std::int32_t>(static_cast<std::uint32_t>(key)))),
           std::to_string(count));
  });

  if (pool) {
    // One snapshot serves all the pool figures below, so they describe the same moment.
    const auto stats = pool->stats();
    family(out, "tarnwick_db_pool_connections", "gauge", "Database pool connections by state.");
    // `open` counts the connections being opened too; they are not in use.
    const std::uint32_t in_use = stats.open - std::min(stats.open, stats.idle + stats.connecting);
    // With 10 open, 4 idle and 1 connecting, 5 are in use. The min gives 0 instead of wrapping
    // around should idle and connecting together exceed open.
    sample(out, "tarnwick_db_pool_connections", label("state", "in_use"), std::to_string(in_use));
    sample(out, "tarnwick_db_pool_connections", label("state", "idle"), std::to_string(stats.idle));
    sample(out, "tarnwick_db_pool_connections", label("state", "opening"), std::to_string(stats.connecting));
    family(out, "tarnwick_db_pool_waiting_callers", "gauge", "Callers waiting for a database connection.");
    sample(out, "tarnwick_db_pool_waiting_callers", "", std::to_string(stats.waiting));
    family(out, "tarnwick_db_pool_bounded_connections", "gauge",
           "Database connections held by callers who need not sign in, and how many they may hold.");
    sample(out, "tarnwick_db_pool_bounded_connections", label("state", "in_use"), std::to_string(stats.bounded_in_use));
    sample(out, "tarnwick_db_pool_bounded_connections", label("state", "limit"), std::to_string(stats.bounded_limit));
    family(out, "tarnwick_db_outage", "gauge", "1 while the database is known to be unavailable.");
    sample(out, "tarnwick_db_outage", "", stats.outage ? "1" : "0");
    family(out, "tarnwick_db_outages_total", "counter", "Database outages begun.");
    sample(out, "tarnwick_db_outages_total", "", std::to_string(stats.outages));
    family(out, "tarnwick_db_outage_failed_calls_total", "counter", "Database calls failed during outages.");
    sample(out, "tarnwick_db_outage_failed_calls_total", "", std::to_string(stats.outage_failed_calls));
    family(out, "tarnwick_db_connect_attempts_total", "counter", "Database connection attempts started.");
    sample(out, "tarnwick_db_connect_attempts_total", "", std::to_string(stats.connect_attempts));
  }
  family(out, "tarnwick_db_pool_wait_seconds", "histogram", "Time callers waited for a database connection.");
  histogram(out, "tarnwick_db_pool_wait_seconds", "", r.pool_wait);
  family(out, "tarnwick_db_statement_failures_total", "counter", "Failed database statements by error kind.");
  // Kinds that have not occurred are written too, with 0, so their series exist before the first
  // failure.
  for (std::size_t kind = 0; kind <= static_cast<std::size_t>(pg::ErrorKind::usage); ++kind) {
    sample(out, "tarnwick_db_statement_failures_total",
           label("kind", pg::kind_name(static_cast<pg::ErrorKind>(kind))),
           std::to_string(r.statement_failures[kind].load(relaxed)));
  }

  {
    // Held while the features' families are written; a registration made meanwhile waits.
    std::lock_guard lock(r.family_mutex);
    for (const Registry::Family& f : r.families) {
      family(out, f.name, "counter", f.help);
      // The two register functions set exactly one of the pointers, so a null counter means
      // by_number is set.
      if (f.counter) {
        sample(out, f.name, "", std::to_string(f.counter->value()));
      } else {
        f.by_number->each([&](std::uint64_t key, std::uint64_t count) {
          sample(out, f.name, label(f.label, std::to_string(key)), std::to_string(count));
        });
      }
    }
  }

  // Gathered on each render, as nothing here is tracked between calls.
  const ProcessFigures process = process_figures();
  family(out, "tarnwick_process_start_time_seconds", "gauge", "Start time of the process since the Unix epoch.");
  sample(out, "tarnwick_process_start_time_seconds", "", number(process.start_time));
  family(out, "tarnwick_process_resident_memory_bytes", "gauge", "Resident memory of the process.");
  sample(out, "tarnwick_process_resident_memory_bytes", "", number(process.resident_bytes));
  family(out, "tarnwick_process_open_fds", "gauge", "Open file descriptors of the process.");
  sample(out, "tarnwick_process_open_fds", "", number(process.open_fds));
  family(out, "tarnwick_process_cpu_seconds_total", "counter", "User and system CPU time of the process.");
  sample(out, "tarnwick_process_cpu_seconds_total", "", number(process.cpu_seconds));

  family(out, "tarnwick_build_info", "gauge", "The build's version and commit; always 1.");
  // The information is in the labels; the value is a constant so that the series can be joined
  // with others.
  sample(out, "tarnwick_build_info", label("version", embedded::version) + "," + label("commit", embedded::commit),
         "1");
  return out;
}

}  // namespace tarnwick::metrics
