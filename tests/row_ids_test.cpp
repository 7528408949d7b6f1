/*
 * Checks how 64-bit ids are built from a clock reading, a worker number and a sequence, and that
 * they keep rising when the clock stalls, steps back or fails. Each generator test passes in a
 * scripted clock and a fixed worker source, draws ids with next() and takes them apart again with
 * split(). The script lives outside the clock object, so a test can also count how many readings
 * the generator took. The last tests cover the parsing of the worker setting and the ids drawn
 * through new_id().
 */
#include "api/row_ids.hpp"

#include <cstdint>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace tarnwick::api {
namespace {

// A wall clock that plays back scripted readings, repeating the last one, and
// counts how often it was read.
struct ScriptedClock {
  struct Script {
    std::vector<std::optional<std::uint64_t>> readings;
    std::size_t reads = 0;
  };
  // The readings and the counter are shared through this pointer, so copies of the clock advance
  // the same script. The script must outlive the generator, which is why the tests declare it
  // first.
  Script* script;

  std::optional<std::uint64_t> operator()() const {
    // Clamping to the last index is what repeats the final reading. A script needs at least one
    // reading, since size() - 1 wraps around on an empty list.
    const std::size_t index = std::min(script->reads, script->readings.size() - 1);
    ++script->reads;
    return script->readings[index];
  }
};

std::uint64_t worker_one() { return 1; }

struct Fields {
  std::uint64_t elapsed;
  std::uint64_t worker;
  std::uint64_t sequence;
};

// The low 6 bits are the sequence, the next 6 the worker and the rest the elapsed milliseconds.
// For 4096069 that gives 1000, 1 and 5.
Fields split(std::int64_t id) {
  const auto bits = static_cast<std::uint64_t>(id);
  return {bits >> 12, (bits >> 6) & 63, bits & 63};
}

constexpr std::uint64_t t0 = id_epoch_ms + 5'000;

TEST(IdGenerator, LayoutOfOneSecondAfterTheEpoch) {
  ScriptedClock::Script script{{id_epoch_ms + 1000}};
  IdGenerator generator(ScriptedClock{&script}, &worker_one);
  // 1000 << 12 is 4096000, worker 1 adds 64 and the first sequence adds 5.
  EXPECT_EQ(generator.next(), 4096069);
}

TEST(IdGenerator, SequenceStartsAtFiveAndCountsUpWithinAMillisecond) {
  ScriptedClock::Script script{{t0}};
  IdGenerator generator(ScriptedClock{&script}, &worker_one);
  const auto first = split(generator.next());
  const auto second = split(generator.next());
  EXPECT_EQ(first.sequence, 5u);
  EXPECT_EQ(second.sequence, 6u);
  EXPECT_EQ(first.elapsed, 5'000u);
  EXPECT_EQ(second.elapsed, 5'000u);
  EXPECT_EQ(first.worker, 1u);
}

TEST(IdGenerator, SixtiethIdInOneMillisecondWaitsForTheNext) {
  // 60 readings of t0 for the 60 requests, three more of t0 seen while
  // spinning, then the clock moves on.
  std::vector<std::optional<std::uint64_t>> readings(63, t0);
  readings.push_back(t0 + 1);
  ScriptedClock::Script script{readings};
  IdGenerator generator(ScriptedClock{&script}, &worker_one);

  std::int64_t previous = 0;
  // Sequences 5 to 63 give 59 ids in one millisecond; the next request finds the sequence used up.
  for (std::uint64_t expected_sequence = 5; expected_sequence <= 63; ++expected_sequence) {
    const std::int64_t id = generator.next();
    EXPECT_EQ(split(id).sequence, expected_sequence);
    EXPECT_EQ(split(id).elapsed, 5'000u);
    EXPECT_GT(id, previous);
    previous = id;
  }
  EXPECT_EQ(script.reads, 59u);

  const std::int64_t sixtieth = generator.next();
  EXPECT_EQ(split(sixtieth).sequence, 5u);
  EXPECT_EQ(split(sixtieth).elapsed, 5'001u);
  // The elapsed time sits above the sequence, so the id still grows although the sequence falls
  // from 63 back to 5.
  EXPECT_GT(sixtieth, previous);
  // First reading, three spins on t0, the reading that ends the spin, and the
  // fresh reading the retry starts from.
  EXPECT_EQ(script.reads, 59u + 1 + 3 + 1 + 1);
}

TEST(IdGenerator, ClockSetBackKeepsTheLastMillisecondAndWaitsForIt) {
  std::vector<std::optional<std::uint64_t>> readings{t0};
  // The 64 set-back readings serve 58 ids (sequences 6 to 63), the request that finds the sequence
  // used up, and five spins.
  readings.insert(readings.end(), 58 + 1 + 5, t0 - 3'000);  // set back 3 s; last 5 are spins
  readings.push_back(t0 + 1);
  ScriptedClock::Script script{readings};
  IdGenerator generator(ScriptedClock{&script}, &worker_one);

  std::int64_t previous = generator.next();
  for (std::uint64_t expected_sequence = 6; expected_sequence <= 63; ++expected_sequence) {
    const std::int64_t id = generator.next();
    EXPECT_EQ(split(id).elapsed, 5'000u) << "keeps the stored millisecond";
    EXPECT_EQ(split(id).sequence, expected_sequence);
    EXPECT_GT(id, previous);
    previous = id;
  }
  // The wait ends only when the clock passes the stored millisecond, not the earlier time it was
  // set back to. Following the set-back clock would give elapsed 2000 and a smaller id.
  const std::int64_t after_wait = generator.next();
  EXPECT_EQ(split(after_wait).elapsed, 5'001u);
  EXPECT_EQ(split(after_wait).sequence, 5u);
  EXPECT_GT(after_wait, previous);
}

TEST(IdGenerator, UnavailableClockContinuesTheStoredMillisecond) {
  // The second reading is missing, so the generator has only its stored millisecond to go on and
  // takes the next sequence in it.
  ScriptedClock::Script script{{t0, std::nullopt}};
  IdGenerator generator(ScriptedClock{&script}, &worker_one);
  const auto first = split(generator.next());
  const auto second = split(generator.next());
  EXPECT_EQ(second.elapsed, first.elapsed);
  EXPECT_EQ(second.sequence, 6u);
}

TEST(IdGenerator, ClockBeforeTheServiceEpochGivesElapsedZero) {
  ScriptedClock::Script script{{id_epoch_ms - 10, id_epoch_ms - 5}};
  IdGenerator generator(ScriptedClock{&script}, [] { return std::uint64_t{3}; });
  // Elapsed time is held at 0 instead of wrapping below zero, which leaves 3 * 64 + 5 = 197.
  EXPECT_EQ(generator.next(), (3 << 6) | 5);
  EXPECT_EQ(generator.next(), (3 << 6) | 5) << "a later millisecond still reads as elapsed 0";
}

std::size_t worker_source_calls = 0;
std::uint64_t counting_worker() {
  ++worker_source_calls;
  return 42;
}

TEST(IdGenerator, WorkerIsAskedOnceOnFirstIssue) {
  // The counter is global, so a repeated run in the same process would otherwise start from the
  // old count.
  worker_source_calls = 0;
  ScriptedClock::Script script{{t0, t0 + 1, t0 + 2}};
  IdGenerator generator(ScriptedClock{&script}, &counting_worker);
  // Building the generator must not ask for the worker; the first next() does, and later ones
  // reuse the answer.
  EXPECT_EQ(worker_source_calls, 0u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(split(generator.next()).worker, 42u);
  EXPECT_EQ(worker_source_calls, 1u);
}

TEST(ParseWorkerId, AcceptsOnlyPlainDecimalUpTo63) {
  struct Case {
    std::optional<std::string_view> text;
    std::uint64_t worker;
  };
  // Whatever is not a number from 0 to 63, the range of the six worker bits, falls back to worker
  // 1, including unset and empty text. One leading plus is accepted, but surrounding spaces are
  // not.
  const Case cases[] = {
      {std::nullopt, 1},
      {"", 1},
      {"0", 0},
      {"7", 7},
      {"+7", 7},
      {"007", 7},
      {"63", 63},
      {"64", 1},
      {"-1", 1},
      {" 7", 1},
      {"7 ", 1},
      {"abc", 1},
      {"+", 1},
      {"++7", 1},
      {"7a", 1},
      {"18446744073709551615", 1},      // fits 64 bits but above 63
      {"18446744073709551616", 1},      // does not fit 64 bits
      {"000000000000000000000063", 63},  // leading zeros do not count against the width
      {"\xef\xbc\x97", 1},              // a full-width seven is not an ASCII digit
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_worker_id(c.text), c.worker) << (c.text ? *c.text : "(unset)");
  }
}

TEST(NewId, ProcessWideIdsIncrease) {
  std::int64_t previous = new_id();
  for (int i = 0; i < 200; ++i) {
    const std::int64_t id = new_id();
    // Strictly greater, so a repeated id fails as well as a smaller one.
    ASSERT_GT(id, previous);
    previous = id;
  }
}

}  // namespace
}  // namespace tarnwick::api
