#include "storage/static_files.hpp"

#include "storage/handlers.hpp"

#include "host/blocking_call.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "host/byte_range.hpp"
#include "host/completion.hpp"
#include "host/http_date.hpp"
#include "host/media_types.hpp"
#include "storage/file_metrics.hpp"
#include "storage/stored_file_lookup.hpp"

namespace tarnwick::storage {

using namespace tarnwick::http;
namespace {

namespace asio = boost::asio;
using Header = bhttp::response<bhttp::empty_body>;


// g++ 12 can destroy a temporary that lives across a co_await twice, or not
// at all, when it has a destructor (a lambda with captures, an executor, a
// header). Coroutines here therefore take references, and every argument of
// a co_await expression is a named object.

// The headers shared by every answer of the file tree. Uploaded HTML or SVG
// must never run script with the service's origin, hence the sandbox.
Header start_answer(const Request& request, bhttp::status status) {
  Header answer{status, request.version()};
  answer.keep_alive(request.keep_alive());
  answer.set("x-content-type-options", "nosniff");
  answer.set("content-security-policy", "sandbox");
  return answer;
}

// How long one write may go without progress; set per answer.
using Duration = std::chrono::steady_clock::duration;

asio::awaitable<FileAnswer> send_header(http::DeadlineStream& stream, Header& answer,
                                        const std::function<void(bhttp::fields&)>& decorate, Duration write_idle) {
  if (decorate) decorate(answer);
  bhttp::response_serializer<bhttp::empty_body> serializer{answer};
  stream.expires_for_write(write_idle);
  auto [error, written] = co_await bhttp::async_write_header(stream, serializer, as_result);
  (void)written;
  co_return FileAnswer{answer.result_int(), error};
}

asio::awaitable<FileAnswer> send_empty(http::DeadlineStream& stream, Header& answer,
                                       const std::function<void(bhttp::fields&)>& decorate, Duration write_idle) {
  answer.content_length(0);
  co_return co_await send_header(stream, answer, decorate, write_idle);
}

struct ChunkRead {
  std::size_t bytes = 0;
  boost::system::error_code error;
};

// Streams bytes `first`..`first + length` of the file, one chunk at a time;
// every read runs on the file executor.
asio::awaitable<boost::system::error_code> send_file_bytes(http::DeadlineStream& stream,
                                                           const std::shared_ptr<const OpenFile>& file,
                                                           const asio::any_io_executor& file_executor,
                                                           std::uint64_t first,
                                                           std::uint64_t length,
                                                           Duration write_idle) {
  // Shared with the reading side, which must not outlive its buffer even if
  // this coroutine is torn down while a read is in flight.
  auto buffer = std::make_shared<std::vector<char>>(
      static_cast<std::size_t>(std::min<std::uint64_t>(length, file_chunk_bytes)));
  std::uint64_t offset = first;
  std::uint64_t remaining = length;
  while (remaining > 0) {
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, buffer->size()));
    auto read_chunk = [file, buffer, offset, wanted] {
      ChunkRead read;
      read.bytes = file->read_at(buffer->data(), wanted, offset, read.error);
      return read;
    };
    const ChunkRead chunk = co_await run_blocking(file_executor, read_chunk);
    if (chunk.error) co_return chunk.error;
    // The file shrank after its length went out in the header.
    if (chunk.bytes == 0) co_return make_error_code(boost::system::errc::io_error);
    const asio::const_buffer bytes(buffer->data(), chunk.bytes);
    // Each chunk gets its own time: a slow reader keeps the answer going for
    // as long as it keeps reading at the connection's floor pace (which the
    // stream watches from here until the client has taken it all).
    stream.expires_for_write(write_idle);
    auto [error, written] = co_await asio::async_write(stream, bytes, as_result);
    file_sent_bytes.add(written);
    if (error) co_return error;
    offset += written;
    remaining -= written;
  }
  co_return boost::system::error_code{};
}

std::optional<std::int64_t> header_date(const Request& request, bhttp::field field) {
  const auto found = request.find(field);
  if (found == request.end()) return std::nullopt;
  return parse_http_date(found->value());
}

// A Range header counts only when an If-Range beside it still matches the
// file; without entity tags only its date form can match.
bool range_still_applies(const Request& request, std::int64_t modified) {
  const auto if_range = request.find(bhttp::field::if_range);
  if (if_range == request.end()) return true;
  const auto date = parse_http_date(if_range->value());
  return date && *date == modified;
}

asio::awaitable<FileAnswer> serve_open_file(http::DeadlineStream& stream, const Request& request,
                                            const FileLookup& found, const asio::any_io_executor& file_executor,
                                            const std::function<void(bhttp::fields&)>& decorate,
                                            Duration write_idle) {
  const OpenFile& file = *found.file;
  const std::int64_t modified = file.modified_unix_seconds();
  const std::string last_modified = format_http_date(modified);

  // Preconditions on the modification time, to the second as HTTP dates go.
  if (const auto unmodified_since = header_date(request, bhttp::field::if_unmodified_since);
      unmodified_since && modified > *unmodified_since) {
    Header answer = start_answer(request, bhttp::status::precondition_failed);
    answer.set(bhttp::field::last_modified, last_modified);
    co_return co_await send_empty(stream, answer, decorate, write_idle);
  }
  // An If-None-Match takes precedence; without entity tags it can never be
  // answered with 304, so the date is not looked at.
  if (request.find(bhttp::field::if_none_match) == request.end()) {
    if (const auto modified_since = header_date(request, bhttp::field::if_modified_since);
        modified_since && modified <= *modified_since) {
      Header answer = start_answer(request, bhttp::status::not_modified);
      answer.set(bhttp::field::last_modified, last_modified);
      co_return co_await send_header(stream, answer, decorate, write_idle);
    }
  }

  const std::uint64_t size = file.size();
  RangeDecision range{RangeOutcome::whole, 0, size == 0 ? 0 : size - 1};
  const auto range_header = request.find(bhttp::field::range);
  // Ranges are defined for GET only; HEAD describes the whole file.
  if (request.method() == bhttp::verb::get && range_header != request.end() &&
      range_still_applies(request, modified)) {
    const RangeDecision asked = decide_byte_range(range_header->value(), size);
    if (asked.outcome != RangeOutcome::whole) range = asked;
  }

  if (range.outcome == RangeOutcome::unsatisfiable) {
    Header answer = start_answer(request, bhttp::status::range_not_satisfiable);
    answer.set(bhttp::field::content_range, "bytes */" + std::to_string(size));
    answer.set(bhttp::field::last_modified, last_modified);
    answer.set(bhttp::field::accept_ranges, "bytes");
    co_return co_await send_empty(stream, answer, decorate, write_idle);
  }

  const bool partial = range.outcome == RangeOutcome::partial;
  const std::uint64_t first = partial ? range.first : 0;
  const std::uint64_t length = partial ? range.last - range.first + 1 : size;
  Header answer = start_answer(request, partial ? bhttp::status::partial_content : bhttp::status::ok);
  answer.set(bhttp::field::content_type, media_type_for(found.name));
  answer.set(bhttp::field::last_modified, last_modified);
  answer.set(bhttp::field::accept_ranges, "bytes");
  if (partial) {
    answer.set(bhttp::field::content_range, "bytes " + std::to_string(range.first) + "-" +
                                                std::to_string(range.last) + "/" + std::to_string(size));
  }
  answer.content_length(length);

  FileAnswer sent = co_await send_header(stream, answer, decorate, write_idle);
  if (sent.error || request.method() == bhttp::verb::head) co_return sent;
  sent.error = co_await send_file_bytes(stream, found.file, file_executor, first, length, write_idle);
  co_return sent;
}

}  // namespace

asio::awaitable<FileAnswer> serve_stored_file(http::DeadlineStream& stream, const Request& request,
                                              std::string_view relative_target,
                                              const std::filesystem::path& storage_dir,
                                              asio::any_io_executor file_executor,
                                              const std::function<void(bhttp::fields&)>& decorate,
                                              Duration write_idle) {
  if (request.method() != bhttp::verb::get && request.method() != bhttp::verb::head) {
    Header answer = start_answer(request, bhttp::status::method_not_allowed);
    answer.set(bhttp::field::allow, "GET,HEAD");
    co_return co_await send_empty(stream, answer, decorate, write_idle);
  }

  const auto requested = decode_requested_path(relative_target);
  Header not_found = start_answer(request, bhttp::status::not_found);
  if (!requested) co_return co_await send_empty(stream, not_found, decorate, write_idle);

  auto look_up = [root = storage_dir, path = *requested] { return look_up_stored_file(root, path); };
  const FileLookup found = co_await run_blocking(file_executor, look_up);

  switch (found.kind) {
    case FileLookup::Kind::missing:
      break;
    case FileLookup::Kind::add_slash: {
      // The raw target keeps its escapes, and the "/files" prefix keeps the
      // location on this service.
      Header answer = start_answer(request, bhttp::status::permanent_redirect);
      answer.set(bhttp::field::location, "/files" + std::string(relative_target) + "/");
      co_return co_await send_empty(stream, answer, decorate, write_idle);
    }
    case FileLookup::Kind::file:
      co_return co_await serve_open_file(stream, request, found, file_executor, decorate, write_idle);
  }
  co_return co_await send_empty(stream, not_found, decorate, write_idle);
}

boost::asio::awaitable<http::AnyResponse> serve_files(const StorageConfig& config, http::Exchange& exchange,
                                                 std::string_view rest) {
  co_await exchange.read_body(http::BodyMode::skip);
  // Named locals: g++ 12 mishandles temporaries with destructors inside a
  // co_await expression.
  const std::function<void(bhttp::fields&)> decorate = [&exchange](bhttp::fields& answer) {
    exchange.decorate(answer);
  };
  const http::Request& request = exchange.read_request().request;
  FileAnswer sent = co_await serve_stored_file(exchange.stream(), request, rest, config.file_storage_dir,
                                               config.file_executor, decorate, exchange.write_idle());
  file_answers.add(sent.status);
  co_return http::AnyResponse{sent};
}

}  // namespace tarnwick::storage
