// The "/files" tree over a real socket: a small server accepts connections,
// reads requests with Beast and hands them to serve_stored_file; a blocking
// client sends raw request text and reads the raw answer until the server
// closes the connection.

#include "storage/static_files.hpp"

#include <sys/stat.h>
#include <sys/time.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <gtest/gtest.h>

#include "host/http_date.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using tarnwick::storage::FileAnswer;

// 2024-01-02 03:04:05 UTC, the modification time of every fixture file.
constexpr std::int64_t fixture_mtime = 1704164645;
constexpr std::string_view fixture_last_modified = "Tue, 02 Jan 2024 03:04:05 GMT";

// Creates missing parent directories, replaces an existing file and gives it the fixed
// modification time on which the Last-Modified and conditional tests rely.
void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffered bytes. It has to happen before utimensat, because a later write
  // would move the modification time again.
  out.close();
  const timespec times[2] = {{fixture_mtime, 0}, {fixture_mtime, 0}};
  // A failed ASSERT returns from this helper only; the calling test records the failure and goes
  // on.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

std::string lower(std::string text) {
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF, which bytes above 127 can be where char is signed.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Leaves "/" alone so that a path keeps its segments, and escapes each other special byte on its
// own: "(" is 0x28 and becomes "%28", and a UTF-8 character such as "截" becomes three escapes,
// "%E6%88%AA".
std::string percent_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '.' || c == '-' || c == '_' || c == '/') {
      out.push_back(c);
    } else {
      out += '%';
      out += hex[byte >> 4];
      out += hex[byte & 15];
    }
  }
  return out;
}

struct Reply {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  bool has(const std::string& name) const { return headers.contains(name); }
  std::string header(const std::string& name) const {
    const auto found = headers.find(name);
    // The marker tells a missing header from an empty one, and lets the test tables state "no such
    // header" as an ordinary expected value.
    return found == headers.end() ? "<absent>" : found->second;
  }
};

// Splits a byte stream of answers; `head[i]` says the i-th answered a HEAD.
// A body is exactly content-length bytes, so an answer that writes too much
// or too little shows up as a broken next answer or leftover bytes.
std::vector<Reply> parse_replies(std::string_view raw, const std::vector<bool>& head) {
  std::vector<Reply> replies;
  // The caller's list decides how many answers are expected. Fewer end in the failure below; more
  // are caught as leftover bytes after the loop.
  for (const bool is_head : head) {
    const auto end_of_header = raw.find("\r\n\r\n");
    if (end_of_header == std::string_view::npos) {
      ADD_FAILURE() << "answer without a complete header: " << raw;
      return replies;
    }
    std::string_view header = raw.substr(0, end_of_header);
    raw.remove_prefix(end_of_header + 4);

    Reply reply;
    const auto status_end = header.find("\r\n");
    const std::string_view status_line = header.substr(0, status_end);
    EXPECT_TRUE(status_line.starts_with("HTTP/1.1 ")) << status_line;
    // "HTTP/1.1 " is nine characters long, so the three digits start at index 9: "HTTP/1.1 206
    // Partial Content" gives 206.
    reply.status = static_cast<unsigned>(std::stoul(std::string(status_line.substr(9, 3))));
    header = status_end == std::string_view::npos ? std::string_view{} : header.substr(status_end + 2);
    while (!header.empty()) {
      const auto line_end = header.find("\r\n");
      const std::string_view line = header.substr(0, line_end);
      const auto colon = line.find(':');
      std::string value(line.substr(colon + 1));
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      // Names are stored in lower case, so look-ups must use lower case too. If a header is
      // repeated, the last value wins.
      reply.headers[lower(std::string(line.substr(0, colon)))] = value;
      // The last header line has no line end of its own, since it was cut off together with the
      // blank line. That is why a missing "\r\n" means the end here and not an error.
      header = line_end == std::string_view::npos ? std::string_view{} : header.substr(line_end + 2);
    }

    std::size_t body_length = 0;
    // An answer to HEAD may announce 1000 bytes and send none, and a 304 never has a body.
    // Trusting content-length in these cases would swallow the start of the next answer.
    if (!is_head && reply.status != 304) {
      EXPECT_TRUE(reply.has("content-length")) << "status " << reply.status;
      if (reply.has("content-length")) body_length = std::stoull(reply.header("content-length"));
    }
    EXPECT_GE(raw.size(), body_length);
    reply.body = std::string(raw.substr(0, body_length));
    // The failed check above does not stop the function, so the length is capped here; removing
    // more than the view holds would be undefined.
    raw.remove_prefix(std::min(body_length, raw.size()));
    replies.push_back(std::move(reply));
  }
  EXPECT_TRUE(raw.empty()) << "bytes after the last answer: " << raw.size();
  return replies;
}

// Storage laid out once per test: the storage directory holds the served
// files; its parent holds a secret that must never be reachable.
class StoredFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so it needs a writable string, and each test
    // gets a directory of its own.
    std::string base_template = (fs::temp_directory_path() / "tarnwick-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(base_template.data()), nullptr);
    base_ = base_template;
    storage_ = base_ / "storage";
    fs::create_directories(storage_);
    write_file(base_ / "secret.txt", "top secret");

    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    // Listening starts before the server thread does, so a client that connects at once waits in
    // the queue instead of being refused.
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // Spawned before run() is called, because run() returns immediately when the context has no
    // work.
    asio::co_spawn(server_, accept_loop(), asio::detached);
    server_thread_ = std::thread([this] { server_.run(); });
  }

  void TearDown() override {
    // The order matters: stop() makes run() return, the join ends all use of the coroutines, and
    // the pool join waits for file work still in progress. Only then is the tree removed.
    server_.stop();
    server_thread_.join();
    file_pool_.join();
    std::error_code ignored;
    fs::remove_all(base_, ignored);
  }

  // Sends the raw text, closes the sending side and reads until the server
  // closes the connection.
  std::string exchange(std::string_view raw_request) {
    asio::io_context client;
    tcp::socket socket(client);
    socket.connect({asio::ip::make_address("127.0.0.1"), port_});
    asio::write(socket, asio::buffer(raw_request));
    // Half-closing tells the server that no further request follows. A session that was kept alive
    // then sees the end of the stream and closes, which ends the read below.
    socket.shutdown(tcp::socket::shutdown_send);
    std::string received;
    boost::system::error_code error;
    asio::read(socket, asio::dynamic_buffer(received), error);
    // Reading runs until an error occurs, and a clean close is reported as eof. A reset connection
    // would give a different error and fail here.
    EXPECT_EQ(error, asio::error::eof);
    return received;
  }

  // One request on its own connection.
  Reply fetch(std::string_view method, std::string_view target, const std::vector<std::string>& headers = {}) {
    // Each entry of headers is a complete "Name: value" line without its line end.
    std::string request = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n";
    for (const auto& header : headers) request += header + "\r\n";
    request += "Connection: close\r\n\r\n";
    auto replies = parse_replies(exchange(request), {method == "HEAD"});
    // When no answer could be parsed, the empty Reply has status 0, so the caller's comparisons
    // fail instead of reading a missing element.
    return replies.empty() ? Reply{} : replies.front();
  }

  // Returns a copy taken under the lock, since the server thread appends to the list. A session
  // records its answer before it closes the socket, so the record is there once exchange() has
  // returned.
  std::vector<FileAnswer> answers() {
    std::lock_guard lock(answers_mutex_);
    return answers_;
  }

  fs::path base_;
  fs::path storage_;

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [error, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (error) co_return;
      // Each connection gets its own coroutine, so the loop can accept the next one while a
      // session is still busy.
      asio::co_spawn(server_, session(std::move(socket)), asio::detached);
    }
  }

  // What the HTTP session does for "/files": strip the prefix and the query,
  // hand the rest over, close after an error or a non-keep-alive answer.
  asio::awaitable<void> session(tcp::socket socket) {
    tarnwick::http::DeadlineStream stream(std::move(socket));
    // Declared outside the loop because one read may bring in more than one request. The bytes of
    // the second request stay here for the next round, which the HEAD test relies on.
    boost::beast::flat_buffer buffer;
    for (;;) {
      tarnwick::http::Request request;
      auto [read_error, read_bytes] =
          co_await bhttp::async_read(stream, buffer, request, asio::as_tuple(asio::use_awaitable));
      if (read_error) break;
      // The view points into request, so request must stay alive and unchanged until
      // serve_stored_file has finished.
      std::string_view target = request.target();
      // Without a "?" find returns npos and substr keeps everything. "/files/a.txt?x=1" becomes
      // "/files/a.txt" and then "/a.txt", while a bare "/files" leaves an empty target.
      target = target.substr(0, target.find('?'));
      EXPECT_TRUE(target.starts_with("/files"));
      target.remove_prefix(6);
      // Named rather than temporaries: g++ 12 mishandles temporaries with
      // destructors that live across a co_await.
      const asio::any_io_executor file_executor = file_pool_.get_executor();
      // Adds a header that the tests look for on successes, 404 and 405 alike, to show that the
      // callback is applied to those answers too.
      const std::function<void(bhttp::fields&)> decorate = [](bhttp::fields& fields) {
        fields.set("access-control-allow-credentials", "true");
      };
      const FileAnswer answer =
          co_await tarnwick::storage::serve_stored_file(stream, request, target, storage_, file_executor, decorate);
      {
        // The lock sits in a block of its own, so it is released before the coroutine can suspend
        // again.
        std::lock_guard lock(answers_mutex_);
        answers_.push_back(answer);
      }
      if (answer.error || !request.keep_alive()) break;
    }
    boost::system::error_code ignored;
    // Ending the sending side gives the client its eof. Errors are ignored because the client may
    // already have gone.
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.socket().close(ignored);
  }

  asio::io_context server_;
  // Built on server_, so it must be declared after it; members are constructed in declaration
  // order and destroyed in reverse.
  tcp::acceptor acceptor_{server_};
  std::thread server_thread_;
  asio::thread_pool file_pool_{1};
  unsigned short port_ = 0;
  std::mutex answers_mutex_;
  std::vector<FileAnswer> answers_;
};

TEST_F(StoredFiles, ServesARegularFileWithItsBytesAndHeaders) {
  // The explicit length is needed because the data contains zero bytes, at which a plain C string
  // would end. The 32 bytes are the 31 written ones plus the literal's closing zero. The blank
  // line inside the data checks that only the first one ends the header.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR binary\r\n\r\ntail", 32);
  write_file(storage_ / "images" / "logo.png", png);

  const Reply reply = fetch("GET", "/files/images/logo.png");

  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, png);
  EXPECT_EQ(reply.header("content-type"), "image/png");
  EXPECT_EQ(reply.header("content-length"), std::to_string(png.size()));
  EXPECT_EQ(reply.header("last-modified"), fixture_last_modified);
  EXPECT_EQ(reply.header("accept-ranges"), "bytes");
  EXPECT_EQ(reply.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(reply.header("content-security-policy"), "sandbox");
  EXPECT_EQ(reply.header("access-control-allow-credentials"), "true");
  EXPECT_EQ(lower(reply.header("connection")), "close");
  ASSERT_EQ(answers().size(), 1u);
  EXPECT_EQ(answers()[0].status, 200u);
  EXPECT_FALSE(answers()[0].error);
}

// Two requests on one kept-alive connection: HEAD must describe the file
// without sending it, or the GET answer behind it would be garbled.
TEST_F(StoredFiles, HeadSendsTheHeadersWithoutTheBodyAndKeepsTheConnection) {
  write_file(storage_ / "clip.mp4", std::string(1000, 'v'));

  // Both requests go out in a single write, and the first does not ask to close, so the server has
  // to answer twice on one connection.
  const std::string raw = exchange(
      "HEAD /files/clip.mp4 HTTP/1.1\r\nHost: test\r\n\r\n"
      "GET /files/clip.mp4 HTTP/1.1\r\nHost: test\r\nConnection: close\r\n\r\n");
  const auto replies = parse_replies(raw, {true, false});

  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].status, 200u);
  EXPECT_EQ(replies[0].header("content-length"), "1000");
  EXPECT_EQ(replies[0].header("content-type"), "video/mp4");
  EXPECT_EQ(replies[0].header("last-modified"), fixture_last_modified);
  EXPECT_TRUE(replies[0].body.empty());
  // HTTP/1.1 connections persist by default, so the header is not needed on an answer that keeps
  // the connection open.
  EXPECT_FALSE(replies[0].has("connection"));
  EXPECT_EQ(replies[1].status, 200u);
  EXPECT_EQ(replies[1].body, std::string(1000, 'v'));
}

TEST_F(StoredFiles, ContentTypeComesFromTheExtension) {
  // "photo.JPG" shows that letter case does not matter, and "archive.tar.gz" that only the last
  // extension counts. Unknown or missing extensions fall back to a generic binary type.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"photo.JPG", "image/jpeg"},
      {"icon.svg", "image/svg+xml"},
      {"page.html", "text/html; charset=utf-8"},
      {"archive.tar.gz", "application/gzip"},
      {"data.unknownext", "application/octet-stream"},
      {"noextension", "application/octet-stream"},
      {".hidden", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) {
    SCOPED_TRACE(name);
    write_file(storage_ / name, "x");
    const Reply reply = fetch("GET", "/files/" + name);
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.header("content-type"), type);
    // Scriptable types run sandboxed, away from the service's origin.
    EXPECT_EQ(reply.header("content-security-policy"), "sandbox");
  }
}

TEST_F(StoredFiles, DecodesPercentEscapesInTheName) {
  // The names cover spaces and parentheses, multi-byte UTF-8, and characters with a meaning in
  // queries: the "+" arrives as "%2B" and must come out as a plus, not a space.
  const std::vector<std::string> names = {"my file (1).png", "截图 2024.png", "a+b&c=d.txt"};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    write_file(storage_ / "dir" / name, "content of " + name);
    const Reply reply = fetch("GET", "/files/dir/" + percent_encode(name));
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, "content of " + name);
  }
}

TEST_F(StoredFiles, NothingOutsideTheStorageDirectoryIsReachable) {
  write_file(storage_ / "logo.png", "png");
  write_file(storage_ / "sub" / "inner.txt", "inner");
  fs::create_symlink(base_ / "secret.txt", storage_ / "leak.txt");
  fs::create_directory_symlink(base_, storage_ / "parent");
  fs::create_symlink("../secret.txt", storage_ / "relative-leak.txt");
  // Opening a FIFO for reading normally blocks until a writer appears, so serving it like a file
  // could hang the request. It has to be answered as missing.
  ASSERT_EQ(::mkfifo((storage_ / "pipe").c_str(), 0600), 0);

  // "sub" exists, so the paths that climb out through it start from a real directory. "%2f"
  // decodes to a slash and turns one segment into several. "%00" decodes to a zero byte, which
  // would cut a C string down to the existing "logo.png". Escapes that are broken or cut short are
  // refused as well.
  const std::vector<std::string> targets = {
      "/files/../secret.txt",
      "/files/sub/../../secret.txt",
      "/files/%2e%2e/secret.txt",
      "/files/%2E%2E/secret.txt",
      "/files/sub/%2e%2e%2f%2e%2e%2fsecret.txt",
      "/files/..%5csecret.txt",
      "/files/sub%5c..%5c..%5csecret.txt",
      "/files/leak.txt",
      "/files/relative-leak.txt",
      "/files/parent/secret.txt",
      "/files/logo.png%00.txt",
      "/files/logo%zz.png",
      "/files/logo.png%",
      "/files/logo.png%2",
      "/files/pipe",
      "/files/missing.png",
      "/files/sub/missing/deeper.png",
  };
  for (const auto& target : targets) {
    SCOPED_TRACE(target);
    const Reply reply = fetch("GET", target);
    EXPECT_EQ(reply.status, 404u);
    EXPECT_TRUE(reply.body.empty());
    // Refused and missing targets get the same empty 404, so the answer does not show which of
    // them exist.
    EXPECT_EQ(reply.header("content-length"), "0");
    EXPECT_EQ(reply.header("access-control-allow-credentials"), "true");
  }
}

TEST_F(StoredFiles, FollowsLinksThatStayInside) {
  write_file(storage_ / "real.txt", "real");
  // This link holds an absolute path, so an absolute target is accepted as long as it ends inside
  // the storage directory.
  fs::create_symlink(storage_ / "real.txt", storage_ / "alias.txt");

  const Reply reply = fetch("GET", "/files/alias.txt");
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, "real");
}

// Links are resolved by the storage walk itself, one component at a time:
// relative and absolute ones, chains, ".." inside a target, links in the
// middle of a path. Whatever ends outside, loops or names a temporary upload
// file is missing.
TEST_F(StoredFiles, LinksAreFollowedOnlyWhileTheyStayInside) {
  write_file(storage_ / "real.txt", "real");
  write_file(storage_ / "sub" / "inner.txt", "inner");
  write_file(storage_ / "sub" / ".upload-0123456789abcdef.tmp", "half an upload");
  fs::create_symlink("real.txt", storage_ / "relative.txt");
  fs::create_symlink("relative.txt", storage_ / "chain.txt");
  // A relative target counts from the directory that holds the link, so from "sub" it leads to
  // real.txt in the storage directory.
  fs::create_symlink("../real.txt", storage_ / "sub" / "up.txt");
  fs::create_directory_symlink("sub", storage_ / "alias-dir");
  fs::create_directory_symlink(storage_ / "sub", storage_ / "absolute-dir");
  fs::create_symlink("../../secret.txt", storage_ / "sub" / "out.txt");
  // Leaves the storage directory, enters it again by name and leaves once more, ending at the
  // secret. Finding "storage" somewhere in the target is therefore not enough.
  fs::create_symlink("../storage/../secret.txt", storage_ / "sneaky.txt");
  // The two links point at each other, so following them without a limit would never end.
  fs::create_symlink("loop-b", storage_ / "loop-a");
  fs::create_symlink("loop-a", storage_ / "loop-b");
  // The link's own name looks ordinary. The rule about temporary uploads must therefore hold for
  // the name a link leads to, not just for the requested one.
  fs::create_symlink("sub/.upload-0123456789abcdef.tmp", storage_ / "temp-alias");

  const std::vector<std::pair<std::string, std::string>> served = {
      {"/files/relative.txt", "real"},         {"/files/chain.txt", "real"},
      {"/files/sub/up.txt", "real"},           {"/files/alias-dir/inner.txt", "inner"},
      {"/files/absolute-dir/inner.txt", "inner"}, {"/files/alias-dir/up.txt", "real"},
  };
  for (const auto& [target, body] : served) {
    SCOPED_TRACE(target);
    const Reply reply = fetch("GET", target);
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, body);
  }
  // "%2E" is an escaped dot, so that target names the same temporary file once decoded, and the
  // name check has to see the decoded form.
  for (const std::string target : {"/files/sub/out.txt", "/files/alias-dir/out.txt", "/files/sneaky.txt",
                                   "/files/loop-a", "/files/sub/.upload-0123456789abcdef.tmp",
                                   "/files/sub/%2Eupload-0123456789abcdef.tmp", "/files/temp-alias"}) {
    SCOPED_TRACE(target);
    const Reply reply = fetch("GET", target);
    EXPECT_EQ(reply.status, 404u);
    EXPECT_TRUE(reply.body.empty());
  }
}

TEST_F(StoredFiles, AnswersSingleByteRanges) {
  write_file(storage_ / "digits.txt", "0123456789");
  // One minute before the fixture's modification time, so it cannot match as an If-Range date.
  const std::string stale_date = tarnwick::http::format_http_date(fixture_mtime - 60);
  struct Case {
    std::vector<std::string> headers;
    unsigned status;
    std::string body;           // for 200 and 206
    std::string content_range;  // "<absent>" when none
  };
  // The file has 10 bytes, at positions 0 to 9. "-4" asks for the last four and starts at 10 - 4 =
  // 6; "8-100" is cut to end at 9, and "-100" covers the whole file. "10-" starts past the last
  // byte and "-0" asks for nothing, so neither can be satisfied and both give 416. "5-2" runs
  // backwards, which makes it invalid, and it is ignored.
  const std::vector<Case> cases = {
      {{"Range: bytes=0-3"}, 206, "0123", "bytes 0-3/10"},
      {{"Range: bytes=7-"}, 206, "789", "bytes 7-9/10"},
      {{"Range: bytes=-4"}, 206, "6789", "bytes 6-9/10"},
      {{"Range: bytes=8-100"}, 206, "89", "bytes 8-9/10"},
      {{"Range: bytes=-100"}, 206, "0123456789", "bytes 0-9/10"},
      {{"Range: bytes=9-9"}, 206, "9", "bytes 9-9/10"},
      {{"Range: bytes=10-"}, 416, "", "bytes */10"},
      {{"Range: bytes=10-20"}, 416, "", "bytes */10"},
      {{"Range: bytes=-0"}, 416, "", "bytes */10"},
      // Several ranges, bad syntax or another unit: the whole file.
      {{"Range: bytes=0-1,4-5"}, 200, "0123456789", "<absent>"},
      {{"Range: bytes=5-2"}, 200, "0123456789", "<absent>"},
      {{"Range: bytes=abc"}, 200, "0123456789", "<absent>"},
      {{"Range: lines=0-1"}, 200, "0123456789", "<absent>"},
      // If-Range: the range holds only while the date still matches.
      {{"Range: bytes=0-1", "If-Range: " + std::string(fixture_last_modified)}, 206, "01", "bytes 0-1/10"},
      {{"Range: bytes=0-1", "If-Range: " + stale_date}, 200, "0123456789", "<absent>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers.front() + (c.headers.size() > 1 ? " + " + c.headers.back() : ""));
    const Reply reply = fetch("GET", "/files/digits.txt", c.headers);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(reply.header("content-range"), c.content_range);
  }

  // A range applies to GET only, so HEAD reports the full length of 10 instead of 4.
  const Reply head = fetch("HEAD", "/files/digits.txt", {"Range: bytes=0-3"});
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.header("content-length"), "10");
}

TEST_F(StoredFiles, ConditionalRequestsCompareTheModificationTime) {
  write_file(storage_ / "doc.pdf", "%PDF-1.7");
  const std::string same(fixture_last_modified);
  const std::string earlier = tarnwick::http::format_http_date(fixture_mtime - 1);
  const std::string later = tarnwick::http::format_http_date(fixture_mtime + 3600);
  struct Case {
    std::string method;
    std::vector<std::string> headers;
    unsigned status;
  };
  // The file counts as unchanged when its time is not after the If-Modified-Since date, so an
  // equal or later date gives 304, in any of the three date forms. An unreadable date is ignored,
  // and so is If-Modified-Since when If-None-Match is present. If-Unmodified-Since is checked
  // first: in the last case it gives 412 although the other header alone would give 304.
  const std::vector<Case> cases = {
      {"GET", {"If-Modified-Since: " + same}, 304},
      {"GET", {"If-Modified-Since: " + later}, 304},
      {"HEAD", {"If-Modified-Since: " + same}, 304},
      {"GET", {"If-Modified-Since: Tuesday, 02-Jan-24 03:04:05 GMT"}, 304},
      {"GET", {"If-Modified-Since: Tue Jan  2 03:04:05 2024"}, 304},
      {"GET", {"If-Modified-Since: " + earlier}, 200},
      {"GET", {"If-Modified-Since: not a date"}, 200},
      {"GET", {"If-Modified-Since: " + same, "If-None-Match: \"abc\""}, 200},
      {"GET", {"If-Unmodified-Since: " + earlier}, 412},
      {"GET", {"If-Unmodified-Since: Sat, 01 Jan 2000 00:00:00 GMT"}, 412},
      {"GET", {"If-Unmodified-Since: " + same}, 200},
      {"GET", {"If-Unmodified-Since: " + later}, 200},
      {"GET", {"If-Unmodified-Since: " + earlier, "If-Modified-Since: " + same}, 412},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.headers.front());
    const Reply reply = fetch(c.method, "/files/doc.pdf", c.headers);
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 200 && c.method == "GET") {
      EXPECT_EQ(reply.body, "%PDF-1.7");
    } else {
      EXPECT_TRUE(reply.body.empty());
    }
    // A 304 has no body but still has to carry the modification time.
    if (c.status == 304) {
      EXPECT_EQ(reply.header("last-modified"), fixture_last_modified);
    }
  }
}

TEST_F(StoredFiles, DirectoriesServeTheirIndexBehindATrailingSlash) {
  write_file(storage_ / "site" / "index.html", "<h1>site</h1>");
  write_file(storage_ / "my site" / "index.html", "<h1>my site</h1>");
  write_file(storage_ / "plain" / "file.txt", "no index here");
  fs::create_directories(storage_ / "odd" / "index.html");  // an index that is a directory
  write_file(storage_ / "logo.png", "png");
  fs::create_directories(storage_ / "plain" / "leaky");
  // An index that is a link leading outside must be refused like a direct request for that link.
  fs::create_symlink(base_ / "secret.txt", storage_ / "plain" / "leaky" / "index.html");
  struct Case {
    std::string target;
    unsigned status;
    std::string location_or_body;
  };
  // A directory with an index is redirected to the same path plus "/", so that relative links in
  // the page resolve below it. The Location keeps the request's escapes, as in
  // "/files/my%20site/". Without a usable index the answer is 404, even when the slash is missing.
  // "logo.png/" is 404 because a file cannot be addressed as a directory.
  const std::vector<Case> cases = {
      {"/files/site", 308, "/files/site/"},
      {"/files/site/", 200, "<h1>site</h1>"},
      {"/files/site/index.html", 200, "<h1>site</h1>"},
      {"/files/my%20site", 308, "/files/my%20site/"},
      {"/files/my%20site/", 200, "<h1>my site</h1>"},
      {"/files/plain", 404, ""},
      {"/files/plain/", 404, ""},
      {"/files/odd/", 404, ""},
      {"/files/plain/leaky/", 404, ""},
      {"/files", 404, ""},
      {"/files/", 404, ""},
      {"/files/logo.png/", 404, ""},
      // A trailing "." segment names a directory as a trailing "/" does.
      {"/files/logo.png/.", 404, ""},
      {"/files/logo.png/%2e", 404, ""},
      {"/files/logo.png/%2E", 404, ""},
      {"/files/logo.png/./", 404, ""},
      {"/files/site/.", 200, "<h1>site</h1>"},
      {"/files/site/%2e", 200, "<h1>site</h1>"},
      {"/files/./site/", 200, "<h1>site</h1>"},
      {"/files/site/./index.html", 200, "<h1>site</h1>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const Reply reply = fetch("GET", c.target);
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 308) {
      EXPECT_EQ(reply.header("location"), c.location_or_body);
      EXPECT_TRUE(reply.body.empty());
    } else {
      EXPECT_EQ(reply.body, c.location_or_body);
    }
    if (c.status == 200) {
      EXPECT_EQ(reply.header("content-type"), "text/html; charset=utf-8");
    }
  }

  // The storage directory itself follows the same rule.
  write_file(storage_ / "index.html", "root");
  // Both targets gave 404 in the table above; the new index file is the only difference.
  EXPECT_EQ(fetch("GET", "/files").header("location"), "/files/");
  EXPECT_EQ(fetch("GET", "/files/").body, "root");
}

TEST_F(StoredFiles, OnlyGetAndHeadAreAllowed) {
  write_file(storage_ / "logo.png", "png");
  for (const std::string method : {"POST", "PUT", "DELETE", "PATCH"}) {
    SCOPED_TRACE(method);
    // The three bytes "abc" match the Content-Length, so the server gets a complete request and
    // refuses it for its method alone.
    const std::string raw = exchange(method +
                                     " /files/logo.png HTTP/1.1\r\nHost: test\r\nContent-Length: 3\r\n"
                                     "Connection: close\r\n\r\nabc");
    const auto replies = parse_replies(raw, {false});
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, 405u);
    EXPECT_EQ(replies[0].header("allow"), "GET,HEAD");
    EXPECT_TRUE(replies[0].body.empty());
    EXPECT_EQ(replies[0].header("access-control-allow-credentials"), "true");
  }
  // The file does not exist, yet the answer is 405 and not 404: the method is judged before the
  // file matters.
  EXPECT_EQ(fetch("POST", "/files/missing.png").status, 405u);
}

TEST_F(StoredFiles, FilesLargerThanOneChunkArriveIntact) {
  // Three full chunks and 123 more bytes, so the last of the four is a short one.
  std::string large(3 * tarnwick::storage::file_chunk_bytes + 123, '\0');
  // The fixed seed gives the same bytes on every run. Varied content reveals chunks that are
  // swapped, repeated or shifted, which a file of equal bytes would hide.
  std::mt19937 random(42);
  for (char& c : large) c = static_cast<char>(random());
  write_file(storage_ / "big.bin", large);

  const Reply whole = fetch("GET", "/files/big.bin");
  EXPECT_EQ(whole.status, 200u);
  EXPECT_EQ(whole.body.size(), large.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print both large strings.
  EXPECT_TRUE(whole.body == large);

  // The range starts 10 bytes before the end of the first chunk, covers the second and ends at
  // offset 10 of the third. That makes one chunk plus 21 bytes and crosses two chunk borders.
  const std::uint64_t first = tarnwick::storage::file_chunk_bytes - 10;
  const std::uint64_t last = 2 * tarnwick::storage::file_chunk_bytes + 10;
  const Reply across = fetch("GET", "/files/big.bin",
                             {"Range: bytes=" + std::to_string(first) + "-" + std::to_string(last)});
  EXPECT_EQ(across.status, 206u);
  EXPECT_TRUE(across.body == large.substr(first, last - first + 1));

  // Also checks the server's side, where an error after the last byte would not show in the bytes
  // the client received.
  for (const FileAnswer& answer : answers()) EXPECT_FALSE(answer.error) << answer.error.message();
}

TEST(HttpDate, ReadsAllThreeFormsAndWritesThePreferredOne) {
  using tarnwick::http::format_http_date;
  using tarnwick::http::parse_http_date;
  EXPECT_EQ(format_http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  // This older form has a two-digit year, and 94 must be read as 1994. The form in the next check
  // pads a one-digit day with a space.
  EXPECT_EQ(parse_http_date("Sunday, 06-Nov-94 08:49:37 GMT"), 784111777);
  EXPECT_EQ(parse_http_date("Sun Nov  6 08:49:37 1994"), 784111777);
  EXPECT_EQ(parse_http_date(format_http_date(fixture_mtime)), fixture_mtime);
  // Each text breaks one rule: no content, a zone other than GMT, a day that February lacks, an
  // hour above 23, a day without its leading zero, and a bare number. The parser has to return
  // nullopt and not adjust the value, for instance by rolling 31 February over into March.
  for (const char* bad : {"", "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 31 Feb 1994 08:49:37 GMT",
                          "Sun, 06 Nov 1994 25:00:00 GMT", "Sun, 6 Nov 1994 08:49:37 GMT", "784111777"}) {
    EXPECT_EQ(parse_http_date(bad), std::nullopt) << bad;
  }
}

}  // namespace
