// Throughput of the multipart reader on uploads fed in 8 KiB reads, as the
// connection delivers them.

#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "storage/multipart.hpp"

namespace {

using namespace tarnwick::storage;

// Adds up sizes instead of storing content, so the handler costs little beside the parser. `ended`
// tells a finished form from one that merely ran out of bytes.
class CountingHandler final : public MultipartHandler {
 public:
  void on_part_begin(const PartHeaders&) override { ++parts; }
  void on_part_data(std::string_view bytes) override { data_bytes += bytes.size(); }
  void on_part_end() override {}
  void on_form_end() override { ended = true; }

  std::size_t parts = 0;
  std::size_t data_bytes = 0;
  bool ended = false;
};

constexpr std::string_view boundary = "----FormBoundary7MA4YWxkTrZu0gW";

// The first delimiter opens the body and needs no CRLF before it; the CRLF before each later one
// belongs to the delimiter, not to the part's data.
std::string upload_body(const std::string& content) {
  std::string body;
  body += "--";
  body += boundary;
  body += "\r\nContent-Disposition: form-data; name=\"path\"\r\n\r\nscreens/2024/\r\n--";
  body += boundary;
  body += "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"shot.png\"\r\nContent-Type: image/png\r\n\r\n";
  body += content;
  body += "\r\n--";
  body += boundary;
  body += "--\r\n";
  return body;
}

std::string random_content(std::size_t size) {
  // The fixed seed gives the same bytes in every run, so results can be compared.
  std::mt19937_64 random(7);
  std::string content(size, '\0');
  for (char& c : content) c = static_cast<char>(random());
  return content;
}

// Content made of near-delimiters: every few bytes a CR that starts a match
// which fails late.
std::string hostile_content(std::size_t size) {
  // The whole delimiter is 35 bytes: CRLF, two dashes and the 31-byte boundary. This copy agrees
  // for 34 bytes and differs only in the last.
  const std::string near = "\r\n--" + std::string(boundary.substr(0, boundary.size() - 1)) + "x";
  std::string content;
  while (content.size() + near.size() <= size) content += near;
  // 10 MiB holds 299593 copies of 35 bytes; the 5 bytes left are filled with x.
  content.resize(size, 'x');
  return content;
}

void parse_in_reads(benchmark::State& state, const std::string& body) {
  constexpr std::size_t read_size = 8 * 1024;
  for (auto _ : state) {
    // Both objects carry the state of one form, so each iteration needs new ones.
    CountingHandler handler;
    MultipartParser parser(boundary, handler);
    for (std::size_t pos = 0; pos < body.size(); pos += read_size) {
      // substr cuts the last read short: the 64 KiB upload takes nine feeds, eight full and one
      // with the rest.
      if (parser.feed(std::string_view(body).substr(pos, read_size))) state.SkipWithError("parse failed");
    }
    if (parser.finish() || !handler.ended) state.SkipWithError("form did not end");
    benchmark::DoNotOptimize(handler.data_bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_MultipartUpload64KiB(benchmark::State& state) {
  // Static, because the library may call this function several times while it settles the
  // iteration count.
  static const std::string body = upload_body(random_content(64 * 1024));
  parse_in_reads(state, body);
}
BENCHMARK(BM_MultipartUpload64KiB);

void BM_MultipartUpload10MiB(benchmark::State& state) {
  static const std::string body = upload_body(random_content(10 * 1024 * 1024));
  parse_in_reads(state, body);
}
BENCHMARK(BM_MultipartUpload10MiB)->Unit(benchmark::kMillisecond);

void BM_MultipartNearDelimiters10MiB(benchmark::State& state) {
  static const std::string body = upload_body(hostile_content(10 * 1024 * 1024));
  parse_in_reads(state, body);
}
BENCHMARK(BM_MultipartNearDelimiters10MiB)->Unit(benchmark::kMillisecond);

}  // namespace
