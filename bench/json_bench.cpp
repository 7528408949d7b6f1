// JSON rewriting and body reading.
#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "fixtures/answers.hpp"
#include "host/json/body_keys.hpp"
#include "host/json/document.hpp"
#include "host/json/sorted.hpp"

namespace {

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    out.push_back(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return out;
}

// One answer's worth of database rows sorted the way the listing reader does
// it: each row on its own, appended to one array. Counted per answer.
template <typename Sort>
void sort_answer(benchmark::State& state, std::string_view rows, Sort sort) {
  const std::vector<std::string_view> answer = lines(rows);
  std::size_t bytes = 0;
  for (const std::string_view row : answer) bytes += row.size();
  for (auto _ : state) {
    std::string out = "[";
    for (const std::string_view row : answer) {
      if (out.size() > 1) out += ',';
      out += *sort(row);
    }
    out += ']';
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["rows"] = static_cast<double>(answer.size());
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}

const auto one_pass = [](std::string_view row) { return tarnwick::json::detail::sorted_in_one_pass(row); };
const auto from_index = [](std::string_view row) { return tarnwick::json::detail::sorted_from_index(row); };

// The app-details answer as the service sorts it now: json rows, keys
// already in order, in one pass.
void BM_SortDetails(benchmark::State& state) { sort_answer(state, tarnwick::bench::app_details_rows, one_pass); }
BENCHMARK(BM_SortDetails);

// The same rows sorted from a node index, the way every answer was sorted
// before the one-pass sorter.
void BM_SortDetailsFromIndex(benchmark::State& state) {
  sort_answer(state, tarnwick::bench::app_details_rows, from_index);
}
BENCHMARK(BM_SortDetailsFromIndex);

// The rows of the statement's jsonb days: every object to rearrange.
void BM_SortDetailsJsonb(benchmark::State& state) {
  sort_answer(state, tarnwick::bench::app_details_jsonb_rows, one_pass);
}
BENCHMARK(BM_SortDetailsJsonb);

// Where the service started: jsonb rows, sorted from a node index.
void BM_SortDetailsJsonbFromIndex(benchmark::State& state) {
  sort_answer(state, tarnwick::bench::app_details_jsonb_rows, from_index);
}
BENCHMARK(BM_SortDetailsJsonbFromIndex);

// The screen-page answer: twenty search hits.
void BM_SortScreenPage(benchmark::State& state) { sort_answer(state, tarnwick::bench::screen_page_rows, one_pass); }
BENCHMARK(BM_SortScreenPage);

void BM_SortScreenPageFromIndex(benchmark::State& state) {
  sort_answer(state, tarnwick::bench::screen_page_rows, from_index);
}
BENCHMARK(BM_SortScreenPageFromIndex);

// The details answer once sorted and compact, as a nested answer or a
// stored document may come: checked and copied through.
void BM_SortAlreadySorted(benchmark::State& state) {
  std::string sorted;
  for (const std::string_view row : lines(tarnwick::bench::app_details_rows)) {
    sorted += tarnwick::json::sorted_json(row).value();
    sorted += '\n';
  }
  sorted.pop_back();
  sort_answer(state, sorted, one_pass);
}
BENCHMARK(BM_SortAlreadySorted);

// A typical app creation body, parsed and read key by key.
void BM_ParseAppCreateBody(benchmark::State& state) {
  const std::string body =
      R"({"name":"Sample App","platform":"ios","description":"A reference app with a long-ish description \u00e9",)"
      R"("status":1,"appCategory":"Finance","appCategoryId":3,"appLogoUrl":"https://cdn.example.test/logo.png",)"
      R"("appTagline":"Pay anyone","companyHqRegion":"EU","companyStage":"Series B",)"
      R"("previewVideoUrl":"https://cdn.example.test/v.mp4","previewScreens":["a.png","b.png","c.png"],)"
      R"("allAppCategories":[{"id":3,"name":"Finance"},{"id":9,"name":"Banking"}],"allAppCategoriesIds":[3,9],)"
      R"("process":{"steps":[1,2,3],"done":false}})";
  for (auto _ : state) {
    auto document = tarnwick::json::Document::parse(body);
    benchmark::DoNotOptimize(tarnwick::json::text_key(*document, "name"));
    benchmark::DoNotOptimize(tarnwick::json::integer_key(*document, "status"));
    benchmark::DoNotOptimize(tarnwick::json::json_key(*document, "previewScreens"));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ParseAppCreateBody);

}  // namespace
