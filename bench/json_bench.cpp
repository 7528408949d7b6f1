// JSON rewriting and body reading.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "host/json/body_keys.hpp"
#include "host/json/document.hpp"
#include "host/json/sorted.hpp"

namespace {

using Members = std::vector<std::pair<std::string, std::string>>;

// An object in the database's jsonb text form: keys shorter-first, then by
// bytes, with ", " and ": " separators.
std::string jsonb_object(Members members) {
  std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) {
    if (a.first.size() != b.first.size()) return a.first.size() < b.first.size();
    return a.first < b.first;
  });
  std::string out = "{";
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out += ", ";
    out += "\"" + members[i].first + "\": " + members[i].second;
  }
  return out + "}";
}

std::string jsonb_array(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += items[i];
  }
  return out + "]";
}

std::string text(const std::string& value) { return "\"" + value + "\""; }

std::string screen(int id) {
  return jsonb_object({{"id", std::to_string(7200000000000000000LL + id)},
                       {"screenId", text("8f14e45f-ceea-467f-a0d3-" + std::to_string(100000000000 + id))},
                       {"screenUrl", text("https://cdn.example.test/screens/" + std::to_string(id) + ".png")},
                       {"orders", std::to_string(id % 17)},
                       {"screenElements", R"(["Button", "Card", "Tab Bar"])"},
                       {"screenPatterns", R"(["Onboarding", "Sign up"])"},
                       {"createTime", text("2024-05-01T10:11:12.345678")}});
}

// A details answer: versions, each with a section tree holding screens.
std::string details_document() {
  std::vector<std::string> versions;
  int next_screen = 0;
  for (int v = 0; v < 10; ++v) {
    std::vector<std::string> sections;
    for (int s = 0; s < 8; ++s) {
      std::vector<std::string> screens;
      for (int k = 0; k < 6; ++k) screens.push_back(screen(next_screen++));
      std::vector<std::string> children;
      for (int c = 0; c < 2; ++c) {
        children.push_back(jsonb_object({{"id", std::to_string(900 + c)},
                                         {"name", text("Step " + std::to_string(c))},
                                         {"parentId", std::to_string(800 + s)},
                                         {"children", "[]"},
                                         {"screens", jsonb_array({screen(next_screen++)})}}));
      }
      sections.push_back(jsonb_object({{"id", std::to_string(800 + s)},
                                       {"name", text("Section \\u00e9 " + std::to_string(s))},
                                       {"parentId", "0"},
                                       {"orders", std::to_string(s)},
                                       {"children", jsonb_array(children)},
                                       {"screens", jsonb_array(screens)}}));
    }
    versions.push_back(jsonb_object({{"id", std::to_string(100 + v)},
                                     {"appId", "42"},
                                     {"appName", text("Sample")},
                                     {"platform", text("ios")},
                                     {"versionId", "null"},
                                     {"externalVersionId", text("0b8f7c1e-2f0a-4b8e-9d0c-5a1f3e2d4c6b")},
                                     {"previewScreens", R"(["a.png", "b.png"])"},
                                     {"allAppCategories", R"([{"id": 3, "name": "Finance"}])"},
                                     {"createTime", text("2024-05-01T10:11:12.345678")},
                                     {"appSections", jsonb_array(sections)}}));
  }
  return jsonb_array(versions);
}

void BM_SortedJsonDetails(benchmark::State& state) {
  const std::string document = details_document();
  for (auto _ : state) benchmark::DoNotOptimize(tarnwick::json::sorted_json(document));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document.size()));
  state.counters["doc_bytes"] = static_cast<double>(document.size());
}
BENCHMARK(BM_SortedJsonDetails);

// The same document once it is already sorted and compact: copied through.
void BM_SortedJsonAlreadySorted(benchmark::State& state) {
  const std::string document = tarnwick::json::sorted_json(details_document()).value();
  for (auto _ : state) benchmark::DoNotOptimize(tarnwick::json::sorted_json(document));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document.size()));
}
BENCHMARK(BM_SortedJsonAlreadySorted);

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
