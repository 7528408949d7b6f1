// libFuzzer target for the VORN_LOG directives and the line layout.
// Input: directives, "\n", a target name, "\n", then a field value.
// Properties:
//   - Filter::parse accepts exactly when every non-blank item is a level or
//     "target=level" and at least one is given, and `enabled` then agrees
//     with a model (the longest directive target covering the event's target
//     decides, a later item for the same target replacing an earlier one,
//     the bare level covering the rest); most_verbose_level is the lowest
//     threshold;
//   - repeating the directives or adding empty items changes nothing; a bad
//     item makes the whole text unusable;
//   - a formatted line holds no control character, and a field value reads
//     back from its quoted form.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "host/log_format.hpp"

namespace {

using tarnwick::log::Filter;
using tarnwick::log::Level;

// Folds the ASCII letters A to Z alone, by adding 32 ('A' 65 becomes 'a' 97), so the result
// doesn't depend on the locale and other bytes pass through.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// Matching ignores case but not blanks: "INFO" gives 2, while the " info" left from "http= info"
// gives nullopt. The numbers must follow the order of Level's enumerators, because the checks cast
// them to Level and compare them with most_verbose_level().
std::optional<int> level_of(std::string_view text) {
  static const std::map<std::string, int> levels = {{"trace", 0}, {"debug", 1}, {"info", 2},
                                                    {"warn", 3},  {"error", 4}, {"off", 5}};
  const auto found = levels.find(lower(text));
  if (found == levels.end()) return std::nullopt;
  return found->second;
}

struct Model {
  // Stays 5 ("off") when no bare level is given, which is above every level tested (0 to 4), so
  // uncovered targets log nothing.
  int fallback = 5;
  std::map<std::string, int> targets;

  // A name covers its target exactly or up to a "::", so "http" covers "http::x" but not "httpx".
  // With "a" and "a::b" both set, "a::b::c" takes the level of "a::b". Two different covering
  // names can't have the same length, so map order never decides.
  int threshold(std::string_view target) const {
    std::size_t best = 0;
    int result = fallback;
    for (const auto& [name, level] : targets) {
      const bool covers = target.starts_with(name) &&
                          (target.size() == name.size() || target.substr(name.size()).starts_with("::"));
      if (covers && name.size() > best) {
        best = name.size();
        result = level;
      }
    }
    return result;
  }
};

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::optional<Model> model_parse(std::string_view text) {
  Model model;
  bool any = false;
  std::size_t start = 0;
  // The bound is <= so that empty text and a trailing comma still yield one last, empty item;
  // start = end + 1 then passes the size and ends the loop.
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view item = trim(text.substr(start, end - start));
    start = end + 1;
    if (item.empty()) continue;
    any = true;
    const std::size_t equals = item.find('=');
    if (equals == std::string_view::npos) {
      const auto level = level_of(item);
      if (!level) return std::nullopt;
      model.fallback = *level;
      continue;
    }
    // Splits at the first '='. A second one stays in the level text, which then matches no level
    // and rejects the whole input.
    const std::string_view target = item.substr(0, equals);
    const auto level = level_of(item.substr(equals + 1));
    const bool name_ok = !target.empty() && std::all_of(target.begin(), target.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' || c == '.';
    });
    if (!level || !name_ok) return std::nullopt;
    // Assignment, not insert, lets the later item win: "info,http=warn,http=debug" ends with
    // fallback 2 and http at 1.
    model.targets[std::string(target)] = *level;
  }
  if (!any) return std::nullopt;
  return model;
}

void check_same(const Filter& a, const Filter& b, const std::vector<std::string>& targets) {
  FUZZ_CHECK(a.most_verbose_level() == b.most_verbose_level());
  for (const auto& target : targets) {
    // Stops at 4 because 5, "off", is only a threshold and not the level of an event.
    for (int level = 0; level < 5; ++level) {
      FUZZ_CHECK(a.enabled(static_cast<Level>(level), target) == b.enabled(static_cast<Level>(level), target));
    }
  }
}

// Reads a field value back from format_line's form.
std::optional<std::string> unquote(std::string_view text) {
  if (text.empty() || text.front() != '"') return std::string(text);
  if (text.size() < 2 || text.back() != '"') return std::nullopt;
  text = text.substr(1, text.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    // A backslash with nothing after it means the closing quote was itself escaped, so the form is
    // malformed.
    if (++i >= text.size()) return std::nullopt;
    switch (text[i]) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case 'x':
        // Both hex digits, at i + 1 and i + 2, must lie inside the text: \x1b gives byte 27. The
        // loop's own ++i then steps past the second digit.
        if (i + 2 >= text.size()) return std::nullopt;
        out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
        i += 2;
        break;
      default: return std::nullopt;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  const std::string_view directives = input.field();
  const std::string_view target = input.field();
  // Takes everything left, further newlines and NULs included, so the escaping of control
  // characters gets exercised.
  const std::string value(input.rest());

  const auto filter = Filter::parse(directives);
  const auto model = model_parse(directives);
  FUZZ_CHECK(filter.has_value() == model.has_value());
  if (filter) {
    std::vector<std::string> targets = {std::string(tarnwick::log::service_target), std::string(tarnwick::log::http_target),
                                        std::string(target), std::string(target) + "::inner", "other"};
    // Each directive adds its exact name, a child it covers, and a longer name it doesn't cover by
    // itself. The list starts at 5 and grows by 3, so the cap stops it at 26 names.
    for (const auto& [name, level] : model->targets) {
      if (targets.size() > 24) break;
      targets.push_back(name);
      targets.push_back(name + "::x");
      targets.push_back(name + "x");
    }
    // The fallback counts too: "info,http=error" has its lowest threshold at 2, and "http=debug"
    // alone at 1.
    int lowest = model->fallback;
    for (const auto& [name, level] : model->targets) lowest = std::min(lowest, level);
    FUZZ_CHECK(filter->most_verbose_level() == lowest);
    for (const auto& name : targets) {
      for (int level = 0; level < 5; ++level) {
        FUZZ_CHECK(filter->enabled(static_cast<Level>(level), name) == (level >= model->threshold(name)));
      }
    }
    // The second copy sets the same values again, so letting later items win leaves the filter as
    // it was; " , ," puts blank items in between.
    const std::string twice = std::string(directives) + " , ," + std::string(directives);
    const auto repeated = Filter::parse(twice);
    FUZZ_CHECK(repeated.has_value());
    check_same(*filter, *repeated, targets);
    FUZZ_CHECK(!Filter::parse(std::string(directives) + ",inof"));
  }

  // A fixed time keeps the run repeatable and lets the last check expect a constant day; it falls
  // at 05:06:40.123456 UTC.
  const auto when = std::chrono::system_clock::time_point(std::chrono::microseconds(1'781'500'000'123'456));
  const std::string line = tarnwick::log::format_line(when, Level::warn, "tarnwick_api", "msg", {{"k", value}});
  const std::string as_message = tarnwick::log::format_line(when, Level::info, "http", value, {});
  for (const std::string* text : {&line, &as_message}) {
    for (const char c : *text) {
      // Without the cast, bytes from 0x80 up would be negative where char is signed and fail the
      // 0x20 test.
      const auto byte = static_cast<unsigned char>(c);
      FUZZ_CHECK(byte >= 0x20 && byte != 0x7F);
    }
  }
  const std::string_view head = " WARN tarnwick_api: msg k=";
  // The first match is the real one even if the value repeats this text, since the value comes
  // after it. The field is the last thing on the line, so its form runs to the end.
  const std::size_t field = line.find(head);
  FUZZ_CHECK(field != std::string::npos);
  FUZZ_CHECK(unquote(std::string_view(line).substr(field + head.size())) == value);
  FUZZ_CHECK(line.starts_with("2026-06-15T"));
  return 0;
}
