// Log lines: their layout, field quoting, the level filter, and the real
// writer on standard output.

#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "host/log_format.hpp"
#include "host/logging.hpp"
#include "support/stdout_capture.hpp"

namespace tarnwick::log {
namespace {

using namespace std::chrono;

// The trailing 999 ns lie below the printed precision: every expected string built from this value
// ends in .123456Z, so the formatter has to cut the fraction, since rounding would print .123457.
// The sum is in nanoseconds and chrono refuses implicit lossy conversions, so this compiles just
// where system_clock ticks in nanoseconds.
const system_clock::time_point fixed_time =
    sys_days{year{2026} / 12 / 15} + hours{7} + minutes{7} + seconds{44} + microseconds{123456} + nanoseconds{999};

TEST(LogLine, Layout) {
  EXPECT_EQ(format_line(fixed_time, Level::info, "tarnwick_api", "Tarnwick Vorn API starting",
                        {{"addr", "127.0.0.1:7778"}, {"allowlist_enabled", "false"}}),
            "2026-12-15T07:07:44.123456Z  INFO tarnwick_api: Tarnwick Vorn API starting addr=127.0.0.1:7778 "
            "allowlist_enabled=false");
  // A bare date has no time of day, yet hours and all six fraction digits are still printed. With
  // an empty field list the line ends at the message, with no trailing space.
  EXPECT_EQ(format_line(sys_days{year{1999} / 1 / 2}, Level::error, "http", "failed", {}),
            "1999-01-02T00:00:00.000000Z ERROR http: failed");
}

TEST(LogLine, LevelLabelsAreRightAligned) {
  // Labels carry their own padding to five characters, so "Z " plus " INFO" gives the two spaces
  // seen in the layout and targets start in the same column at each level.
  const std::vector<std::pair<Level, const char*>> labels = {
      {Level::trace, "TRACE"}, {Level::debug, "DEBUG"}, {Level::info, " INFO"}, {Level::warn, " WARN"},
      {Level::error, "ERROR"}};
  for (const auto& [level, label] : labels) {
    EXPECT_EQ(format_line(fixed_time, level, "t", "m", {}), std::string("2026-12-15T07:07:44.123456Z ") + label + " t: m");
  }
}

TEST(LogLine, FieldValuesAreQuotedWhenNeeded) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"203.0.113.7", "203.0.113.7"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\path", "\"C:\\\\path\""},
      {"line one\nline two\n", "\"line one\\nline two\\n\""},
      {"tab\there", "\"tab\\there\""},
      {"bell\x07", "\"bell\\x07\""},
      {"\u6570\u636e\u5e93\u9519\u8bef", "\u6570\u636e\u5e93\u9519\u8bef"},  // UTF-8 passes through
  };
  for (const auto& [value, rendered] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(format_line(fixed_time, Level::error, "t", "m", {{"e", value}}),
              "2026-12-15T07:07:44.123456Z ERROR t: m e=" + rendered);
  }
  // A message never breaks the line either.
  EXPECT_EQ(format_line(fixed_time, Level::warn, "t", "a\nb", {}), "2026-12-15T07:07:44.123456Z  WARN t: a\\nb");
}

// An absent key and a value of another type both give "<missing>", so a field written as a JSON
// number fails the comparison instead of throwing.
std::string text_of(const boost::json::object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  return value && value->is_string() ? std::string(value->as_string()) : "<missing>";
}

TEST(LogLine, RequestIdIsTheLastField) {
  EXPECT_EQ(format_line(fixed_time, Level::warn, "t", "m", {{"a", "1"}}, "r-1"),
            "2026-12-15T07:07:44.123456Z  WARN t: m a=1 request_id=r-1");
  // An empty request id means no request: the field is left out, whereas an ordinary field with an
  // empty value would be printed as "".
  EXPECT_EQ(format_line(fixed_time, Level::warn, "t", "m", {}, ""), "2026-12-15T07:07:44.123456Z  WARN t: m");
}

// Every JSON line parses as one object with the fixed keys first and the
// fields as strings; escaping never lets a value break the line or the JSON.
TEST(LogLine, JsonLayout) {
  // \xff can never occur in UTF-8, and \xc3 opens a two-byte sequence that the following space
  // breaks off. That space also ends the hex escape; without it the "e" of "end" would be read as
  // another hex digit.
  const std::string nasty = std::string("say \"hi\"\nnext line\\ bad:\xff\xc3 end\x01");
  // The caller's field "level" collides with a fixed key and is expected back as "field.level", so
  // it cannot shadow the real level.
  const std::string line = format_json_line(fixed_time, Level::info, "tarnwick_api", "up\tand \"running\"",
                                            {{"e", nasty}, {"addr", "127.0.0.1:7778"}, {"level", "shadow"}}, "req-9");
  // Checked on the raw text because a JSON parser accepts newlines between tokens, so a successful
  // parse alone would not prove that the record is one line.
  EXPECT_EQ(line.find('\n'), std::string::npos);
  boost::system::error_code ec;
  const boost::json::value parsed = boost::json::parse(line, ec);
  ASSERT_FALSE(ec) << line;
  ASSERT_TRUE(parsed.is_object());
  const auto& object = parsed.as_object();
  // A boost::json::object iterates in insertion order, so this list shows the order in which the
  // keys were written. A duplicate key would collapse into one entry and make the list too short.
  std::vector<std::string> keys;
  for (const auto& member : object) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "level", "target", "message", "e", "addr", "field.level",
                                            "request_id"}));
  EXPECT_EQ(text_of(object, "timestamp"), "2026-12-15T07:07:44.123456Z");
  // JSON carries the bare level name, without the padding space of the text layout.
  EXPECT_EQ(text_of(object, "level"), "INFO");
  EXPECT_EQ(text_of(object, "target"), "tarnwick_api");
  EXPECT_EQ(text_of(object, "message"), "up\tand \"running\"");
  // Invalid UTF-8 bytes are replaced by U+FFFD, one per bad byte.
  EXPECT_EQ(text_of(object, "e"), "say \"hi\"\nnext line\\ bad:\uFFFD\uFFFD end\x01");
  EXPECT_EQ(text_of(object, "addr"), "127.0.0.1:7778");
  EXPECT_EQ(text_of(object, "field.level"), "shadow");
  EXPECT_EQ(text_of(object, "request_id"), "req-9");

  // Every level, and no request id without a request.
  for (const auto& [level, name] : std::vector<std::pair<Level, const char*>>{
           {Level::trace, "TRACE"}, {Level::debug, "DEBUG"}, {Level::warn, "WARN"}, {Level::error, "ERROR"}}) {
    // This parse overload throws on bad JSON, which fails the test without a separate check.
    const auto other = boost::json::parse(format_json_line(fixed_time, level, "http", "m", {})).as_object();
    EXPECT_EQ(text_of(other, "level"), name);
    EXPECT_FALSE(other.contains("request_id"));
  }
}

struct FilterCase {
  Level level;
  const char* target;
  bool enabled;
};

// The trace names the row at fault, with the level as its number, because the expectation itself
// shows just two booleans.
void expect_filter(const Filter& filter, const std::vector<FilterCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " at level " + std::to_string(static_cast<int>(c.level)));
    EXPECT_EQ(filter.enabled(c.level, c.target), c.enabled);
  }
}

TEST(LogFilter, DefaultIsInfoForServiceAndTracingOnly) {
  // Targets outside the default set are refused even at error, as sqlx shows. A directive covers
  // its target and what follows a "::", so tarnwick_api::login inherits info while tarnwick_apix,
  // which merely shares the leading letters, does not.
  expect_filter(Filter::service_default(), {
                                               {Level::info, "tarnwick_api", true},
                                               {Level::error, "tarnwick_api", true},
                                               {Level::debug, "tarnwick_api", false},
                                               {Level::info, "http", true},
                                               {Level::debug, "http", false},
                                               {Level::error, "sqlx", false},
                                               {Level::info, "tarnwick_api::login", true},
                                               {Level::info, "tarnwick_apix", false},
                                           });
}

TEST(LogFilter, Directives) {
  // A bare level applies to targets that no directive names, and the longest matching target wins:
  // tarnwick_api::pool::conn gets trace from the pool entry although tarnwick_api stops at debug.
  // "off" refuses even error, which the bare warn would have let through.
  auto filter = Filter::parse("warn, tarnwick_api=debug,http=off,tarnwick_api::pool=trace");
  ASSERT_TRUE(filter.has_value());
  expect_filter(*filter, {
                             {Level::warn, "other", true},
                             {Level::info, "other", false},
                             {Level::debug, "tarnwick_api", true},
                             {Level::trace, "tarnwick_api", false},
                             {Level::trace, "tarnwick_api::pool", true},
                             {Level::trace, "tarnwick_api::pool::conn", true},
                             {Level::error, "http", false},
                         });
  // The result spans all directives: the single pool entry brings it to trace although the bare
  // level is warn.
  EXPECT_EQ(filter->most_verbose_level(), static_cast<int>(Level::trace));

  // Among entries for the same target the last decides, so http ends at debug, not error. The same
  // holds for bare levels: error replaces info, and warn on "other" is refused. Level names may be
  // in upper case.
  auto later_wins = Filter::parse("http=error,HTTP=info,http=DEBUG,info,error");
  ASSERT_TRUE(later_wins.has_value());
  expect_filter(*later_wins, {{Level::debug, "http", true}, {Level::warn, "other", false}});

  auto off = Filter::parse("off");
  ASSERT_TRUE(off.has_value());
  expect_filter(*off, {{Level::error, "tarnwick_api", false}});
  // With everything off the number lies beyond error, so it cannot be mistaken for a filter that
  // still lets errors through.
  EXPECT_GT(off->most_verbose_level(), static_cast<int>(Level::error));
}

TEST(LogFilter, AnyBadItemInvalidatesTheWholeFilter) {
  // A word without "=" is read as a level, so both "inof" and a lone target name fail. The other
  // items have an unknown or empty level, an empty target, a span in brackets, a space inside the
  // target or a second "=". In "info,tarnwick_api=" the good first item does not rescue the rest.
  for (const char* bad : {"", " , ", "inof", "tarnwick_api", "tarnwick_api=loud", "info,tarnwick_api=", "=info",
                          "tarnwick_api[span]=debug", "tarnwick api=info", "tarnwick_api=info=debug"}) {
    EXPECT_FALSE(Filter::parse(bad).has_value()) << bad;
  }
}

// Standard output goes to a file for the whole test.
class CapturedStdout : public ::testing::Test {
 protected:
  void SetUp() override { capture_.emplace(); }
  void TearDown() override {
    // Standard output is restored first, then the default filter comes back, because the filter is
    // shared by the whole process and would leak into later tests. The output format is not
    // touched here, so a test that changes it has to set it back itself.
    capture_.reset();
    install(std::nullopt);
  }
  // Everything written so far; the writer must have flushed it already.
  std::vector<std::string> lines() {
    const std::string text = capture_->text();
    // A last byte other than a newline would mean that half a line had been written.
    EXPECT_TRUE(text.empty() || text.back() == '\n');
    return capture_->lines();
  }

  // Optional so that capturing starts in SetUp and ends in TearDown, not with the fixture's own
  // lifetime.
  std::optional<tarnwick::testing::StdoutCapture> capture_;
};

TEST_F(CapturedStdout, WritesOneFlushedLinePerEnabledEvent) {
  // No bare level is given, so other targets are refused outright, which is why the http error
  // below must not appear.
  install(std::string("tarnwick_api=info"));
  info("Tarnwick Vorn API starting", {{"addr", "127.0.0.1:7778"}, {"admin_username", "admin"}});
  debug("filtered out");
  write(Level::error, "http", "other target filtered out");
  warn("request blocked by IP allowlist", {{"client_ip", "192.168.1.5"}, {"peer", "192.168.1.5:51234"}});

  auto written = lines();  // read before restoring stdout: no flush from the test itself
  // Exactly two lines prove that both filtered events were dropped; the assertion also guards the
  // indexing that follows.
  ASSERT_EQ(written.size(), 2u);
  // The real clock is in use here, so the timestamp is matched by shape, not by value.
  const std::regex layout(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z  INFO tarnwick_api: )"
                          R"(Tarnwick Vorn API starting addr=127\.0\.0\.1:7778 admin_username=admin$)");
  EXPECT_TRUE(std::regex_match(written[0], layout)) << written[0];
  EXPECT_TRUE(written[1].ends_with(
      " WARN tarnwick_api: request blocked by IP allowlist client_ip=192.168.1.5 peer=192.168.1.5:51234"))
      << written[1];
}

TEST_F(CapturedStdout, InvalidFilterFallsBackToTheDefault) {
  // "chatty" is no level, so the whole filter is dropped and the answers match the default: info
  // for http, nothing for hyper.
  install(std::string("tarnwick_api=chatty"));
  EXPECT_TRUE(enabled(Level::info, "http"));
  EXPECT_FALSE(enabled(Level::debug, "tarnwick_api"));
  EXPECT_FALSE(enabled(Level::error, "hyper"));
  install(std::string("debug"));
  EXPECT_TRUE(enabled(Level::debug, "hyper"));
  EXPECT_FALSE(enabled(Level::trace, "hyper"));
  // No filter text also selects the default. The next check would fail if the earlier "debug"
  // filter were still in force.
  install(std::nullopt);
  EXPECT_FALSE(enabled(Level::debug, "hyper"));
  EXPECT_TRUE(enabled(Level::info, "tarnwick_api"));
}

TEST_F(CapturedStdout, JsonFormatAndTheCurrentRequest) {
  set_format(Format::json);
  {
    RequestContext context{"abc-123"};
    // The scope gets a pointer, so the context has to outlive it. Declaring the context first
    // ensures this, as locals are destroyed in reverse order.
    ContextScope scope(&context);
    warn("inside", {{"k", "v"}});
    {
      // Scopes nest and restore what was current before.
      RequestContext inner{"inner"};
      ContextScope nested(&inner);
      warn("nested");
    }
    warn("inside again");
  }
  warn("outside");
  // Set back before the first ASSERT, so an early return cannot leave JSON output on for later
  // tests.
  set_format(Format::text);
  warn("text again");
  const auto written = lines();
  ASSERT_EQ(written.size(), 5u);
  // One entry per JSON line, with nullptr for the one written outside any scope. The fifth line is
  // plain text and stays out of the loop because the loop runs over this list.
  const std::vector<const char*> ids = {"abc-123", "inner", "abc-123", nullptr};
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(written[i]);
    const auto object = boost::json::parse(written[i]).as_object();
    EXPECT_EQ(text_of(object, "level"), "WARN");
    if (ids[i]) {
      EXPECT_EQ(text_of(object, "request_id"), ids[i]);
    } else {
      EXPECT_FALSE(object.contains("request_id"));
    }
  }
  EXPECT_EQ(text_of(boost::json::parse(written[0]).as_object(), "k"), "v");
  EXPECT_TRUE(written[4].ends_with(" WARN tarnwick_api: text again")) << written[4];
}

TEST_F(CapturedStdout, ConcurrentWritersNeverInterleaveLines) {
  constexpr int threads = 4;
  constexpr int per_thread = 200;
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    // t is captured by value; by reference, each thread would read a loop variable that changes
    // and then goes out of scope. The 300-character padding makes lines long, so a writer that
    // sent them in pieces would be likelier to show mixed output.
    writers.emplace_back([t] {
      for (int i = 0; i < per_thread; ++i) {
        info("tick", {{"thread", std::to_string(t)}, {"n", std::to_string(i)}, {"pad", std::string(300, 'x')}});
      }
    });
  }
  // Joining comes first, as lines still being written would be missed and destroying a joinable
  // thread ends the process.
  for (auto& writer : writers) writer.join();

  auto written = lines();
  ASSERT_EQ(written.size(), static_cast<std::size_t>(threads * per_thread));
  // The pattern covers the line from end to end, so text from another thread inside it, or a lost
  // piece of padding, breaks the match. One digit is enough for the thread number because there
  // are 4 threads.
  const std::regex layout(R"(^\S+Z  INFO tarnwick_api: tick thread=\d n=\d+ pad=x{300}$)");
  for (const auto& line : written) ASSERT_TRUE(std::regex_match(line, layout)) << line;
}

}  // namespace
}  // namespace tarnwick::log
