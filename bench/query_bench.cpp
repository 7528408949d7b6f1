// Query record reading.
#include <cstdint>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>

#include "host/percent.hpp"
#include "host/query_string.hpp"

namespace {

// Every field is optional, so an absent key can be told from an empty or zero value.
struct PageQuery {
  std::optional<std::int64_t> page_no;
  std::optional<std::int64_t> page_size;
  std::optional<std::string> platform;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> app_category;
  std::optional<std::string> category_id;
  std::optional<std::int32_t> category_type;
  std::optional<std::int32_t> type;
};

void BM_ReadPageQuery(benchmark::State& state) {
  // Nine keys are asked for and seven are present: description and categoryType are missing, and
  // _t is never read. The name value holds both percent escapes and a plus sign.
  const std::string target =
      "/admin-api/admin/app/page?pageNo=3&pageSize=20&platform=ios&name=%E4%B8%AD+bank&appCategory=Finance"
      "&categoryId=12&type=1&_t=1718000000000";
  for (auto _ : state) {
    tarnwick::http::QueryFields fields(target);
    // The nine reads are part of the argument, so they have all run before finish sees the record.
    auto query = fields.finish(PageQuery{.page_no = fields.int64("pageNo"),
                                         .page_size = fields.int64("pageSize"),
                                         .platform = fields.text("platform"),
                                         .name = fields.text("name"),
                                         .description = fields.text("description"),
                                         .app_category = fields.text("appCategory"),
                                         .category_id = fields.text("categoryId"),
                                         .category_type = fields.int32("categoryType"),
                                         .type = fields.int32("type")});
    benchmark::DoNotOptimize(query);
  }
}
BENCHMARK(BM_ReadPageQuery);

void BM_FormDecode(benchmark::State& state) {
  // Covers multi-byte escapes, plus signs that stand for spaces and %2B, an escaped plus. These 63
  // bytes decode to 37.
  const std::string component = "%E8%AE%BE%E8%AE%A1+%E5%8F%82%E8%80%83+design+reference+%2B+more";
  for (auto _ : state) benchmark::DoNotOptimize(tarnwick::percent::form_decode(component));
  // Throughput is counted on the encoded input, not on the shorter decoded text.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * component.size()));
}
BENCHMARK(BM_FormDecode);

}  // namespace
