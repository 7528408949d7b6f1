// libFuzzer target for the multipart reader. Input layout:
//   byte 0     boundary choice and limits
//   bytes 1-2  where to cut the body into two chunks
//   byte 3     chunk size for a third, evenly chunked run
//   the rest   the body
// The body is parsed whole, in two chunks and in small chunks; all three runs
// must report the same events (a part's data joined) and the same error. The
// whole input is also read as a Content-Type value.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/multipart.hpp"

namespace {

using tarnwick::storage::MultipartHandler;
using tarnwick::storage::MultipartLimits;
using tarnwick::storage::MultipartParser;
using tarnwick::storage::PartHeaders;

void check(bool condition) {
  if (!condition) __builtin_trap();
}

struct Event {
  enum Kind { begin, data, end, form_end } kind;
  PartHeaders headers;
  std::string bytes;
  bool operator==(const Event&) const = default;
};

class Recorder final : public MultipartHandler {
 public:
  void on_part_begin(const PartHeaders& headers) override {
    check(!in_part && !ended);
    in_part = true;
    events.push_back({Event::begin, headers, {}});
  }
  void on_part_data(std::string_view bytes) override {
    check(in_part && !bytes.empty());
    if (events.back().kind != Event::data) events.push_back({Event::data, {}, {}});
    events.back().bytes.append(bytes);
  }
  void on_part_end() override {
    check(in_part);
    in_part = false;
    events.push_back({Event::end, {}, {}});
  }
  void on_form_end() override {
    check(!in_part && !ended);
    ended = true;
    events.push_back({Event::form_end, {}, {}});
  }

  std::vector<Event> events;
  bool in_part = false;
  bool ended = false;
};

struct Outcome {
  std::vector<Event> events;
  std::optional<std::string> error;
  bool operator==(const Outcome&) const = default;
};

Outcome run(std::string_view boundary, MultipartLimits limits, const std::vector<std::string_view>& chunks) {
  Recorder recorder;
  MultipartParser parser(boundary, recorder, limits);
  std::optional<tarnwick::storage::MultipartError> error;
  for (const auto chunk : chunks) {
    if ((error = parser.feed(chunk))) break;
  }
  if (!error) error = parser.finish();
  // Exactly one of: the form ended, or an error was reported.
  check(recorder.ended != error.has_value());
  check(parser.form_ended() == recorder.ended);
  Outcome outcome{std::move(recorder.events), std::nullopt};
  if (error) outcome.error = std::move(error->description);
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto boundary = tarnwick::storage::multipart_boundary(input)) {
    check(!boundary->empty() && boundary->size() <= 70);
  }
  if (size < 4) return 0;

  static const std::string_view boundaries[] = {"b", "AaB03x", "-", "a b"};
  const std::string_view boundary = boundaries[data[0] % 4];
  MultipartLimits limits;
  if (data[0] & 0x10) limits = MultipartLimits{.max_header_bytes = 48, .max_parts = 3};
  const std::string_view body = input.substr(4);
  const std::size_t cut = (static_cast<std::size_t>(data[1]) << 8 | data[2]) % (body.size() + 1);
  const std::size_t step = 1 + data[3] % 16;

  const Outcome whole = run(boundary, limits, {body});
  check(run(boundary, limits, {body.substr(0, cut), body.substr(cut)}) == whole);
  std::vector<std::string_view> pieces;
  for (std::size_t pos = 0; pos < body.size(); pos += step) pieces.push_back(body.substr(pos, step));
  check(run(boundary, limits, pieces) == whole);

  std::size_t data_bytes = 0;
  for (const auto& event : whole.events) data_bytes += event.bytes.size();
  check(data_bytes <= body.size());
  return 0;
}
