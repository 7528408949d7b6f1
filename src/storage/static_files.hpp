#pragma once
// The stored upload files, served read-only under "/files".

#include <cstddef>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/system/error_code.hpp>

#include "host/deadline_stream.hpp"
#include "host/exchange.hpp"

namespace tarnwick::storage {

// Files are streamed in pieces of this size, never read whole into memory.
inline constexpr std::size_t file_chunk_bytes = 64 * 1024;

using FileAnswer = http::StreamedResponse;

// Writes the whole answer for a request under /files to the stream and returns
// the status it sent (or the write error). `relative_target` is the raw request
// path after "/files" (still percent-encoded, query string removed; "" for
// "/files" itself, "/a/b.png" otherwise). `decorate` adds the outer layers'
// headers (CORS) to the answer before it is written. Blocking file-system calls
// run on `file_executor`. After an error the connection must be closed: the
// answer may have stopped part-way through its body. The answer may take as
// long as the client needs to read it; a write that makes no progress for
// `write_idle` ends it.
boost::asio::awaitable<FileAnswer> serve_stored_file(http::DeadlineStream& stream, const http::Request& request,
                                                     std::string_view relative_target,
                                                     const std::filesystem::path& storage_dir,
                                                     boost::asio::any_io_executor file_executor,
                                                     const std::function<void(http::bhttp::fields&)>& decorate,
                                                     std::chrono::steady_clock::duration write_idle =
                                                         std::chrono::seconds(60));

}  // namespace tarnwick::storage
