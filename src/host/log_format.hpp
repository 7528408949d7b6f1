#pragma once
// The pure parts of logging: the level filter and the layout of one line.
// Kept apart from the writer so both can be checked without capturing stdout.

#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/logging.hpp"

namespace tarnwick::log {

// Which events are written: per target (a target also covers "target::sub")
// the most specific directive decides; a bare level covers every other target.
class Filter {
 public:
  // Comma-separated items: "level" or "target=level". Levels: trace, debug,
  // info, warn, error, off, in any letter case; a later item for the same
  // target replaces an earlier one. nullopt when any item does not parse or
  // none is given.
  static std::optional<Filter> parse(std::string_view directives);

  // Info and above from the service and the request tracing, nothing else.
  static Filter service_default();

  bool enabled(Level level, std::string_view target) const;

  // The lowest level any target can pass, for the quick rejection that runs
  // before the per-target lookup; above error when nothing passes.
  int most_verbose_level() const { return most_verbose_; }

 private:
  static constexpr int off = 5;
  struct Directive {
    std::string target;
    int threshold;  // a Level value, or off
  };

  void set(std::string target, int threshold);

  std::vector<Directive> targeted_;  // longest target first
  int fallback_ = off;
  int most_verbose_ = off;
};

// One event without the line break:
//   2026-12-15T07:07:44.123456Z  INFO tarnwick_api: message name=value
// A value that is empty or holds spaces, quotes, backslashes or control
// characters is written in double quotes with backslash escapes; control
// characters in the message are escaped too, so an event stays on one line.
// A non-empty `request_id` is written as the last field, "request_id".
std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                        std::string_view message, std::initializer_list<Field> fields,
                        std::string_view request_id = {});

// The same event as one JSON object without the line break: "timestamp",
// "level" (upper case, unpadded), "target", "message", then each field as a
// string member (and "request_id" when given). Strings are escaped as JSON
// requires; bytes that are not UTF-8 become U+FFFD. A field named like one of
// the fixed keys is written as "field.NAME" so that no key repeats.
std::string format_json_line(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                             std::string_view message, std::initializer_list<Field> fields,
                             std::string_view request_id = {});

}  // namespace tarnwick::log
