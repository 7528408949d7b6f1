// Cost of normalising the relative paths that uploads choose.

#include <benchmark/benchmark.h>

#include <string>

#include "storage/paths.hpp"

namespace {

using tarnwick::storage::normalize_relative_path;

// The path is a finished string before the loop starts, so only the normalising and its result are
// timed.
void normalize_each(benchmark::State& state, const std::string& path) {
  for (auto _ : state) {
    auto result = normalize_relative_path(path);
    benchmark::DoNotOptimize(result);
  }
}

void BM_NormalizeCleanPath(benchmark::State& state) { normalize_each(state, "screens/2024/a.png"); }
BENCHMARK(BM_NormalizeCleanPath);

// Mixes backslashes, doubled separators, single-dot segments, non-ASCII bytes, a space and a
// trailing slash in one path.
void BM_NormalizeMessyPath(benchmark::State& state) {
  normalize_each(state, "\\\\screens\\.\\2024//./\xe6\x88\xaa\xe5\x9b\xbe (1)//a.png/");
}
BENCHMARK(BM_NormalizeMessyPath);

void BM_NormalizeContentDigestPath(benchmark::State& state) {
  normalize_each(state, "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08.png");
}
BENCHMARK(BM_NormalizeContentDigestPath);

// The first .. cancels logos and the second would climb above the root.
void BM_NormalizeRejectedPath(benchmark::State& state) { normalize_each(state, "logos/../../etc/passwd"); }
BENCHMARK(BM_NormalizeRejectedPath);

}  // namespace
