/*
 * Decides which events pass a level filter and lays out one event as a text line or a JSON object.
 * Parsing a directive list fills a filter through its private setter, which keeps the targets
 * longest first, and the lookup relies on that order. Both layouts share the timestamp and the
 * level label but escape differently: the text form uses the helpers here, the JSON form the
 * shared string quoting. Neither layout consults the filter, so a caller asks it beforehand.
 */
#include "host/log_format.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "host/ascii.hpp"
#include "host/json/text.hpp"
#include "host/trim.hpp"

namespace tarnwick::log {
namespace {

// Letter case is ignored but blanks are not stripped here. An unknown name gives nullopt, which
// makes Filter::parse refuse the whole list.
std::optional<int> parse_threshold(std::string_view text) {
  auto name = ascii::lowered(text);
  if (name == "trace") return static_cast<int>(Level::trace);
  if (name == "debug") return static_cast<int>(Level::debug);
  if (name == "info") return static_cast<int>(Level::info);
  if (name == "warn") return static_cast<int>(Level::warn);
  if (name == "error") return static_cast<int>(Level::error);
  // Has to stay above every Level value: an event passes when its level is at least the threshold,
  // so nothing reaches this one.
  if (name == "off") return 5;
  return std::nullopt;
}

// Module-path-like names only; span and field selectors are not supported
// and make the directive unparsable.
bool is_target_name(std::string_view text) {
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
           c == '-' || c == '.';
  });
}

// A plain prefix test would be too wide: "api" covers "api" and "api::db", but not "api2", where
// the rest is "2" and does not start with "::".
bool covers(std::string_view directive_target, std::string_view target) {
  if (!target.starts_with(directive_target)) return false;
  auto rest = target.substr(directive_target.size());
  return rest.empty() || rest.starts_with("::");
}

// Labels are padded to five characters so that targets line up in the text form; the JSON form
// trims the padding off.
std::string_view level_label(Level level) {
  switch (level) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return " INFO";
    case Level::warn: return " WARN";
    case Level::error: return "ERROR";
  }
  return "?????";
}

void append_timestamp(std::string& out, std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  auto micros = floor<microseconds>(when);
  // Rounding down instead of towards zero keeps the fraction non-negative before 1970 too: -0.25 s
  // becomes second -1 plus 750000 microseconds.
  auto secs = floor<seconds>(micros);
  auto fraction = (micros - secs).count();
  std::time_t t = system_clock::to_time_t(secs);
  std::tm utc{};
  // Fills the local struct, whereas gmtime would share one static buffer between all logging
  // threads.
  gmtime_r(&t, &utc);
  char buffer[96];  // ample for any int the compiler imagines
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<long long>(fraction));
  out += buffer;
}

bool is_control(unsigned char byte) { return byte < 0x20 || byte == 0x7F; }

void append_escaped_char(std::string& out, char c) {
  switch (c) {
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: break;
  }
  // Where char is signed, bytes from 0x80 up would be negative and count as control characters.
  // With the cast they pass through unchanged, so UTF-8 text survives, while 0x1B becomes \x1b.
  auto byte = static_cast<unsigned char>(c);
  if (is_control(byte)) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "\\x%02x", byte);
    out += buffer;
  } else {
    out += c;
  }
}

void append_message(std::string& out, std::string_view message) {
  for (char c : message) append_escaped_char(out, c);
}

bool needs_quotes(std::string_view value) {
  if (value.empty()) return true;
  return std::any_of(value.begin(), value.end(), [](char c) {
    return c == ' ' || c == '"' || c == '\\' || is_control(static_cast<unsigned char>(c));
  });
}

void append_value(std::string& out, std::string_view value) {
  if (!needs_quotes(value)) {
    out += value;
    return;
  }
  out += '"';
  for (char c : value) {
    // append_escaped_char leaves quotes and backslashes alone, so their backslash is added first;
    // a"b comes out as "a\"b".
    if (c == '"' || c == '\\') out += '\\';
    append_escaped_char(out, c);
  }
  out += '"';
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view directives) {
  Filter filter;
  bool any = false;
  while (true) {
    auto comma = directives.find(',');
    // Without a comma, find returns npos and substr takes all that is left. Empty items are
    // skipped, so "info,," is accepted while "," alone ends as nullopt.
    auto item = trim::blanks(directives.substr(0, comma));
    if (!item.empty()) {
      auto equals = item.find('=');
      if (equals == std::string_view::npos) {
        // A bare word must be a level: a misspelt level ("inof") is refused
        // rather than read as a target, which would silence the service.
        auto threshold = parse_threshold(item);
        if (!threshold) return std::nullopt;
        // The last bare level wins, wherever it stands among the targeted items.
        filter.fallback_ = *threshold;
      } else {
        // Blanks were trimmed around the whole item only, so "api = info" is refused: its target
        // would be "api " with a space.
        auto target = item.substr(0, equals);
        auto threshold = parse_threshold(item.substr(equals + 1));
        if (!is_target_name(target) || !threshold) return std::nullopt;
        filter.set(std::string(target), *threshold);
      }
      any = true;
    }
    if (comma == std::string_view::npos) break;
    directives.remove_prefix(comma + 1);
  }
  if (!any) return std::nullopt;
  // Computed after the loop because later items can still replace thresholds. The lowest one
  // counts: "warn,api=debug" gives debug, so the quick rejection does not drop events that the
  // target lets through.
  filter.most_verbose_ = filter.fallback_;
  for (const auto& directive : filter.targeted_) filter.most_verbose_ = std::min(filter.most_verbose_, directive.threshold);
  return filter;
}

Filter Filter::service_default() {
  std::string directives = std::string(service_target) + "=info," + std::string(http_target) + "=info";
  // The dereference relies on both target constants being valid target names. No bare level is
  // given, so the fallback stays off and other targets are silent.
  return *parse(directives);
}

void Filter::set(std::string target, int threshold) {
  // A later directive for the same target replaces the earlier one.
  auto same = std::find_if(targeted_.begin(), targeted_.end(), [&](const Directive& d) { return d.target == target; });
  if (same != targeted_.end()) {
    same->threshold = threshold;
    return;
  }
  targeted_.push_back(Directive{std::move(target), threshold});
  // Longest first lets enabled() stop at the first match: with "a" and "a::b", the target
  // "a::b::c" takes the threshold of "a::b". Length alone is enough, since two different targets
  // of equal length cannot both be a prefix of the same name.
  std::stable_sort(targeted_.begin(), targeted_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
}

bool Filter::enabled(Level level, std::string_view target) const {
  int threshold = fallback_;
  for (const auto& directive : targeted_) {
    if (covers(directive.target, target)) {
      threshold = directive.threshold;
      break;
    }
  }
  // Level values grow with severity, so a threshold of warn passes warn and error.
  return static_cast<int>(level) >= threshold;
}

std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                        std::string_view message, std::initializer_list<Field> fields, std::string_view request_id) {
  std::string out;
  out.reserve(64 + target.size() + message.size());
  append_timestamp(out, when);
  out += ' ';
  out += level_label(level);
  out += ' ';
  out += target;
  out += ": ";
  append_message(out, message);
  for (const auto& field : fields) {
    out += ' ';
    out += field.name;
    out += '=';
    append_value(out, field.value);
  }
  if (!request_id.empty()) {
    out += " request_id=";
    append_value(out, request_id);
  }
  return out;
}

std::string format_json_line(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                             std::string_view message, std::initializer_list<Field> fields,
                             std::string_view request_id) {
  std::string out;
  out.reserve(96 + target.size() + message.size());
  out += "{\"timestamp\":\"";
  append_timestamp(out, when);
  out += "\",\"level\":";
  json::append_quoted(out, trim::blanks(level_label(level)));
  out += ",\"target\":";
  json::append_quoted(out, target);
  out += ",\"message\":";
  json::append_quoted(out, message);
  // Starts with a comma unconditionally, which is valid because the four fixed members always come
  // before it.
  const auto member = [&out](std::string_view name, std::string_view value) {
    out += ',';
    // "request_id" is reserved even when the event carries none, so that key never holds a field's
    // value; such a field becomes "field.request_id".
    const bool reserved = name == "timestamp" || name == "level" || name == "target" || name == "message" ||
                          name == "request_id";
    json::append_quoted(out, reserved ? "field." + std::string(name) : std::string(name));
    out += ':';
    json::append_quoted(out, value);
  };
  for (const auto& field : fields) member(field.name, field.value);
  if (!request_id.empty()) {
    out += ",\"request_id\":";
    json::append_quoted(out, request_id);
  }
  out += '}';
  return out;
}

}  // namespace tarnwick::log
