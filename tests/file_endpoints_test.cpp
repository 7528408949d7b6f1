// The upload and delete endpoints through a real socket and database: stored
// paths, records and served bytes, refusals, the body limit, and files shared
// by identical uploads that must outlive all but the last of their records.

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <stdlib.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/http_types.hpp"
#include "storage/stored_name.hpp"
#include "support/http_client.hpp"
#include "support/scratch_dir.hpp"
#include "support/test_db.hpp"
#include "support/test_server.hpp"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

constexpr auto token = "0123456789abcdef0123456789abcdef";
constexpr auto base_url = "http://files.example/files";
constexpr auto upload_path = "/admin-api/infra/file/upload-url";

struct Part {
  std::string name;
  std::optional<std::string> filename;
  std::string content;
  std::optional<std::string> type;
};

constexpr auto boundary = "----form-boundary-7MA4YWxk";

std::string form_body(const std::vector<Part>& parts, bool close = true) {
  std::string body;
  for (const auto& part : parts) {
    body += std::string("--") + boundary + "\r\nContent-Disposition: form-data; name=\"" + part.name + "\"";
    if (part.filename) body += "; filename=\"" + *part.filename + "\"";
    body += "\r\n";
    if (part.type) body += "Content-Type: " + *part.type + "\r\n";
    body += "\r\n" + part.content + "\r\n";
  }
  if (close) body += std::string("--") + boundary + "--\r\n";
  return body;
}

// One row of a query, each column as text (nullopt for NULL).
using Row = std::vector<std::optional<std::string>>;

std::vector<Row> query_rows(const std::string& url, const std::string& sql) {
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(url.c_str()), &PQfinish);
  if (PQstatus(conn.get()) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(conn.get()));
  std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(conn.get(), sql.c_str()), &PQclear);
  if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) throw std::runtime_error(PQerrorMessage(conn.get()));
  std::vector<Row> rows;
  for (int r = 0; r < PQntuples(result.get()); ++r) {
    Row row;
    for (int c = 0; c < PQnfields(result.get()); ++c) {
      if (PQgetisnull(result.get(), r, c)) row.emplace_back();
      else row.emplace_back(PQgetvalue(result.get(), r, c));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

struct Envelope {
  std::int64_t code = -1;
  json::value data;
  std::string msg;
};

class FileEndpointsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (pg_url_base().empty()) return;
    url_ = fresh_database("storage_test");
    run_sql(*url_,
            std::string("INSERT INTO system_oauth2_access_token(id,access_token,refresh_token,user_id,user_type,"
                        "client_id,scopes,expires_time,create_time,update_time,creator,updater,deleted) VALUES "
                        "(1,'") + token + "','r',1,2,'default','[]',(NOW() AT TIME ZONE 'utc') + interval '1 day',"
                        "NOW(),NOW(),'t','t',0)");
    root_.emplace("storage_test");
    TestServerOptions options;
    options.database_url = *url_;
    options.adjust = [](TestServerConfig& config) { config.storage.file_storage_dir = root_->path(); };
    server_ = new TestServer(std::move(options));
  }

  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    root_.reset();
    url_.reset();
  }

  void SetUp() override {
    if (!server_) GTEST_SKIP() << "TEST_PG_URL_BASE is not set";
  }

  static std::uint16_t port() { return server_->port(); }
  static const fs::path& root() { return root_->path(); }
  static const std::string& url() { return *url_; }

  static Envelope envelope_of(const std::optional<HttpAnswer>& answer) {
    if (!answer) throw std::runtime_error("no answer");
    if (answer->status != 200) throw std::runtime_error("status " + std::to_string(answer->status) + ": " + answer->body);
    const json::object object = json::parse(answer->body).as_object();
    return {object.at("code").as_int64(), object.at("data"), std::string(object.at("msg").as_string())};
  }

  static std::optional<HttpAnswer> post_form(const std::string& body, bool signed_in = true) {
    HttpRequest request{.method = "POST", .target = upload_path, .body = body};
    request.headers.emplace_back("Content-Type", std::string("multipart/form-data; boundary=") + boundary);
    if (signed_in) request.headers.emplace_back("Authorization", std::string("Bearer ") + token);
    return send(port(), request);
  }

  static Envelope upload(const std::vector<Part>& parts) { return envelope_of(post_form(form_body(parts))); }

  // Uploads `content` as a file named `name`; returns the new record's id.
  static std::int64_t upload_file(const std::string& name, const std::string& content) {
    const Envelope answer = upload({{"file", name, content, "application/octet-stream"}});
    if (answer.code != 0) throw std::runtime_error("upload failed: " + answer.msg);
    return answer.data.at("id").as_int64();
  }

  static Envelope remove(std::int64_t id) {
    HttpRequest request{.method = "DELETE", .target = "/admin-api/infra/file/delete?id=" + std::to_string(id)};
    request.headers.emplace_back("Authorization", std::string("Bearer ") + token);
    return envelope_of(send(port(), request));
  }

  static std::optional<std::string> served(const std::string& relative) {
    const auto answer = send(port(), {.method = "GET", .target = "/files/" + relative});
    if (!answer || answer->status != 200) return std::nullopt;
    return answer->body;
  }

  static Row record(std::int64_t id) {
    const auto rows = query_rows(url(), "SELECT config_id,name,path,url,type,size,creator,updater,deleted "
                                        "FROM infra_file WHERE id=" + std::to_string(id));
    if (rows.size() != 1) throw std::runtime_error("no record " + std::to_string(id));
    return rows[0];
  }

  static std::string path_of(std::int64_t id) { return *record(id)[2]; }

  static std::set<std::string> stored_files() {
    std::set<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root()))
      files.insert(fs::relative(entry.path(), root()).string());
    return files;
  }

  static std::string digest(const std::string& content) { return *storage::sha256_hex(content); }

  static inline std::optional<std::string> url_;
  static inline std::optional<ScratchDir> root_;
  static inline TestServer* server_ = nullptr;
};

using Strings = std::vector<std::string>;

TEST_F(FileEndpointsTest, ContentDerivedPathRecordAndServedBytes) {
  const struct {
    std::string file_name;
    std::string suffix;  // after the digest
  } cases[] = {
      {"photo.JPG", ".jpg"},
      {"archive.tar.gz", ".gz"},
      {".env", ""},
      {"README", ""},
      {"clip.abcdefghijklmnopq", ""},  // 17 characters
      {"data.tar-gz", ""},
      {"bild.p\xC3\xA4g", ""},
      {"C:\\tmp\\x.png", ".png"},  // the base name decides; the name is kept whole
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file_name);
    const std::string content = "bytes of " + c.file_name + std::string("\r\n\0\xFF", 4);
    const Envelope answer = upload({{"file", c.file_name, content, "image/jpeg"}});
    ASSERT_EQ(answer.code, 0) << answer.msg;
    EXPECT_EQ(answer.msg, "");
    const std::string relative = digest(content) + c.suffix;
    const std::int64_t id = answer.data.at("id").as_int64();
    EXPECT_EQ(json::serialize(answer.data),
              R"({"id":)" + std::to_string(id) + R"(,"url":")" + base_url + "/" + relative + "\"}");
    const Row expected = {"7", c.file_name, relative, std::string(base_url) + "/" + relative, "image/jpeg",
                          std::to_string(content.size()), "1", "1", "0"};
    EXPECT_EQ(record(id), expected);
    EXPECT_EQ(served(relative), content);
  }
}

TEST_F(FileEndpointsTest, ChosenPathIsTrimmedAndGluedToTheBaseName) {
  const struct {
    std::string path;
    std::string file_name;
    std::string stored;
  } cases[] = {
      {"  screens/2024/  ", "a.png", "screens/2024/a.png"},
      {"logos", "a.png", "logosa.png"},
      {"\\docs\\", "C:\\tmp\\x.PDF", "docs/x.PDF"},
      {"   ", "blank.txt", ""},  // white space only: derived from the content
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string content = "chosen " + c.path + c.file_name;
    const Envelope answer = upload({{"path", std::nullopt, c.path}, {"file", c.file_name, content}});
    ASSERT_EQ(answer.code, 0) << answer.msg;
    const std::string stored = c.stored.empty() ? digest(content) + ".txt" : c.stored;
    EXPECT_EQ(path_of(answer.data.at("id").as_int64()), stored);
    EXPECT_EQ(answer.data.at("url").as_string(), std::string(base_url) + "/" + stored);
    EXPECT_EQ(served(stored), content);
  }
}

TEST_F(FileEndpointsTest, EmptyFileAndDefaults) {
  const Envelope answer = upload({{"file", std::nullopt, ""}});
  ASSERT_EQ(answer.code, 0) << answer.msg;
  const std::int64_t id = answer.data.at("id").as_int64();
  const std::string relative = digest("") + ".bin";  // base name upload.bin
  const Row expected = {"7", "upload.bin", relative, std::string(base_url) + "/" + relative,
                        "application/octet-stream", "0", "1", "1", "0"};
  EXPECT_EQ(record(id), expected);
  EXPECT_EQ(served(relative), "");
}

TEST_F(FileEndpointsTest, RefusalsWriteNothing) {
  const struct {
    const char* title;
    std::string body;
    std::int64_t code;
    std::string msg;
  } cases[] = {
      {"no parts", form_body({}), 400, "缺少 file"},
      {"only a path", form_body({{"path", std::nullopt, "dir/"}}), 400, "缺少 file"},
      {"file under another name", form_body({{"upload", "a.png", "x"}}), 400, "缺少 file"},
      {"path climbing out", form_body({{"path", std::nullopt, "../x/"}, {"file", "a.png", "x"}}), 400, "文件路径不合法"},
      {"path with a query mark", form_body({{"path", std::nullopt, "a?/"}, {"file", "a.png", "x"}}), 400,
       "文件路径不合法"},
      {"file part cut off", form_body({{"file", "a.png", "x"}}, false), 400, "读取上传文件失败"},
  };
  const auto before = stored_files();
  const auto records = query_rows(url(), "SELECT count(*) FROM infra_file");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    const Envelope answer = envelope_of(post_form(c.body));
    EXPECT_EQ(answer.code, c.code);
    EXPECT_EQ(answer.msg, c.msg);
    EXPECT_TRUE(answer.data.is_null());
  }
  EXPECT_EQ(stored_files(), before);
  EXPECT_EQ(query_rows(url(), "SELECT count(*) FROM infra_file"), records);
}

TEST_F(FileEndpointsTest, MultipartTypeIsCheckedBeforeTheCaller) {
  HttpRequest request{.method = "POST", .target = upload_path, .body = form_body({{"file", "a.png", "x"}})};
  request.headers.emplace_back("Content-Type", "multipart/form-data");
  const auto no_boundary = send(port(), request);
  ASSERT_TRUE(no_boundary);
  EXPECT_EQ(no_boundary->status, 400);
  EXPECT_EQ(no_boundary->body, "Invalid `boundary` for `multipart/form-data` request");
  EXPECT_EQ(no_boundary->header("content-type"), "text/plain; charset=utf-8");

  const Envelope anonymous = envelope_of(post_form(form_body({{"file", "a.png", "x"}}), false));
  EXPECT_EQ(anonymous.code, 401);
}

// A body over the limit fails where the limit cuts the form: inside the file
// part, or before it (the form then ends early). Each form would be accepted
// whole, so only the limit explains the refusals.
TEST_F(FileEndpointsTest, BodyLimit) {
  const std::size_t limit = http::body_limit_bytes;
  const struct {
    const char* title;
    std::vector<Part> parts;
    std::string msg;
  } cases[] = {
      {"limit inside the file part", {{"file", "big.bin", std::string(limit, 'f')}}, "读取上传文件失败"},
      {"limit before the file part", {{"note", std::nullopt, std::string(limit, 'n')}, {"file", "a.png", "x"}},
       "缺少 file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    const Envelope answer = envelope_of(post_form(form_body(c.parts)));
    EXPECT_EQ(answer.code, 400);
    EXPECT_EQ(answer.msg, c.msg);
  }
}

TEST_F(FileEndpointsTest, DeleteOutcomes) {
  // Deleted twice: the second time the record is gone.
  const std::int64_t twice = upload_file("twice.png", "delete me twice");
  const std::string twice_path = path_of(twice);
  const Envelope first = remove(twice);
  EXPECT_EQ(first.code, 0);
  EXPECT_EQ(json::serialize(first.data), "true");
  EXPECT_EQ(record(twice)[8], "1");
  EXPECT_FALSE(served(twice_path));
  const Envelope second = remove(twice);
  EXPECT_EQ(second.code, 404);
  EXPECT_EQ(second.msg, "文件不存在");

  // Removed from the disk by hand: still deleted.
  const std::int64_t by_hand = upload_file("hand.png", "removed by hand");
  fs::remove(root() / path_of(by_hand));
  EXPECT_EQ(remove(by_hand).code, 0);
  EXPECT_EQ(record(by_hand)[8], "1");

  // Another storage configuration's record: refused, nothing changes.
  const std::int64_t ours = upload_file("ours.png", "shared with another storage");
  const std::string path = path_of(ours);
  run_sql(url(), "INSERT INTO infra_file(id,config_id,name,path,url,type,size,create_time,update_time,creator,"
                 "updater,deleted) VALUES (42,8,'theirs.png','" + path + "','u','t',1,NOW(),NOW(),'1','1',0)");
  const Row theirs_before = record(42);
  const Envelope foreign = remove(42);
  EXPECT_EQ(foreign.code, 409);
  EXPECT_EQ(foreign.msg, "该文件不属于当前本地存储，无法物理删除");
  EXPECT_EQ(record(42), theirs_before);
  EXPECT_TRUE(served(path));
  // Nor does that record keep our file alive: it is not on this storage.
  EXPECT_EQ(remove(ours).code, 0);
  EXPECT_FALSE(served(path));

  // Refused before the handler, and without a caller.
  const auto no_id = send(port(), {.method = "DELETE", .target = "/admin-api/infra/file/delete"});
  ASSERT_TRUE(no_id);
  EXPECT_EQ(no_id->status, 400);
  EXPECT_EQ(no_id->body, "Failed to deserialize query string: missing field `id`");
  const auto anonymous = send(port(), {.method = "DELETE", .target = "/admin-api/infra/file/delete?id=1"});
  EXPECT_EQ(envelope_of(anonymous).code, 401);
}

// Identical content without a chosen path lands on one file for two records;
// the file goes with the last of them.
TEST_F(FileEndpointsTest, SharedFileOutlivesAllButTheLastRecord) {
  const std::string content = "identical content";
  const std::int64_t first = upload_file("one.png", content);
  const std::int64_t second = upload_file("two.PNG", content);
  const std::string path = path_of(first);
  ASSERT_EQ(path_of(second), path);

  EXPECT_EQ(remove(first).code, 0);
  EXPECT_EQ(served(path), content);
  EXPECT_EQ(remove(second).code, 0);
  EXPECT_FALSE(served(path));
  EXPECT_FALSE(fs::exists(root() / path));
}

// A failed insert takes back its file only when no live record shares it.
TEST_F(FileEndpointsTest, FailedInsertKeepsAFileAnotherRecordUses) {
  run_sql(url(), "ALTER TABLE infra_file ADD CONSTRAINT refuse_marked_names CHECK (name <> 'refused.png')");
  const std::string content = "kept for the first record";
  const std::int64_t kept = upload_file("kept.png", content);
  const std::string path = path_of(kept);

  const Envelope shared = upload({{"file", "refused.png", content}});
  EXPECT_EQ(shared.code, 500);
  EXPECT_EQ(shared.msg, "保存文件记录失败");
  EXPECT_EQ(served(path), content);

  const std::string alone = "nobody else has this";
  const Envelope lone = upload({{"file", "refused.png", alone}});
  EXPECT_EQ(lone.code, 500);
  EXPECT_EQ(lone.msg, "保存文件记录失败");
  EXPECT_FALSE(fs::exists(root() / (digest(alone) + ".png")));
  run_sql(url(), "ALTER TABLE infra_file DROP CONSTRAINT refuse_marked_names");
}

// A database that fails every statement on infra_file (here: the table is
// gone) fails the insert and anything that could be asked after it: the
// file just written goes all the same, new path or content-derived.
TEST_F(FileEndpointsTest, FailedInsertTakesBackItsFileWhenTheDatabaseFailsThroughout) {
  const auto before = stored_files();
  run_sql(url(), "ALTER TABLE infra_file RENAME TO infra_file_away");
  const Envelope chosen = upload({{"path", std::nullopt, "fault/"}, {"file", "a.png", "written during a fault"}});
  const Envelope derived = upload({{"file", "b.png", "content-derived during a fault"}});
  run_sql(url(), "ALTER TABLE infra_file_away RENAME TO infra_file");
  for (const Envelope& answer : {chosen, derived}) {
    EXPECT_EQ(answer.code, 500);
    EXPECT_EQ(answer.msg, "保存文件记录失败");
  }
  std::set<std::string> after = stored_files();
  after.erase("fault");  // the directory made on the way stays, empty
  EXPECT_EQ(after, before);
  EXPECT_FALSE(served("fault/a.png"));
}

// A file that cannot be removed keeps its record live: the delete marks the
// record first and makes it live again.
TEST_F(FileEndpointsTest, DeleteKeepsTheRecordOfAFileThatCannotGo) {
  const Envelope stored = upload({{"path", std::nullopt, "stuck/"}, {"file", "x.png", "will be a directory"}});
  ASSERT_EQ(stored.code, 0) << stored.msg;
  const std::int64_t id = stored.data.at("id").as_int64();
  fs::remove(root() / "stuck" / "x.png");
  fs::create_directories(root() / "stuck" / "x.png" / "inside");
  const Envelope refused = remove(id);
  EXPECT_EQ(refused.code, 500);
  EXPECT_EQ(refused.msg, "删除存储文件失败");
  EXPECT_EQ(record(id)[8], "0");
  EXPECT_TRUE(fs::is_directory(root() / "stuck" / "x.png"));

  fs::remove_all(root() / "stuck" / "x.png");
  EXPECT_EQ(remove(id).code, 0);
  EXPECT_EQ(record(id)[8], "1");
}

// Whatever the record could not hold is refused before anything is written:
// the path (its length, a segment's, its depth, the URL it makes, the name of
// a temporary file), and the file part's name and content type.
TEST_F(FileEndpointsTest, RecordLimitsAreCheckedBeforeTheDisk) {
  const std::string segment_255(255, 's');
  std::string deep_dirs;
  for (int i = 0; i < 16; ++i) deep_dirs += "d/";
  std::string wide_dir;  // 240 bytes, every one percent-encoded three times longer in the URL
  for (int i = 0; i < 80; ++i) wide_dir += "\xE5\x9B\xBE";
  const std::string existing = "already stored under a chosen path";
  const std::int64_t kept = upload_file("kept.png", existing);
  const std::string kept_path = path_of(kept);

  const struct {
    const char* title;
    std::vector<Part> parts;
    std::int64_t code;
    std::string msg;
  } cases[] = {
      {"path over 512 bytes", {{"path", std::nullopt, segment_255 + "/" + segment_255 + "/"}, {"file", "ab.png", "x"}},
       400, "文件路径不合法"},
      {"segment over 255 bytes", {{"path", std::nullopt, segment_255}, {"file", "a.png", "x"}}, 400, "文件路径不合法"},
      {"17 segments", {{"path", std::nullopt, deep_dirs}, {"file", "a.png", "x"}}, 400, "文件路径不合法"},
      {"URL over 1024 characters", {{"path", std::nullopt, wide_dir + "/" + wide_dir + "/"}, {"file", "a.png", "x"}},
       400, "文件路径不合法"},
      {"temporary file name", {{"path", std::nullopt, "up/"}, {"file", ".upload-0123456789abcdef.tmp", "x"}}, 400,
       "文件路径不合法"},
      {"name over 256 characters", {{"file", std::string(257, 'n') + ".png", "x"}}, 500, "保存文件记录失败"},
      {"name not UTF-8", {{"file", "bad\xFF.png", "x"}}, 500, "保存文件记录失败"},
      {"type over 128 characters", {{"file", "t.png", "x", "image/" + std::string(123, 't')}}, 500,
       "保存文件记录失败"},
      // The path of a live record's file with a type the record cannot hold:
      // the stored file must not change.
      {"type too long onto a stored file",
       {{"path", std::nullopt, "/"}, {"file", kept_path, "replacement", std::string(129, 't')}}, 500,
       "保存文件记录失败"},
  };
  const auto before = stored_files();
  const auto records = query_rows(url(), "SELECT count(*) FROM infra_file");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    const Envelope answer = envelope_of(post_form(form_body(c.parts)));
    EXPECT_EQ(answer.code, c.code);
    EXPECT_EQ(answer.msg, c.msg);
    EXPECT_TRUE(answer.data.is_null());
  }
  EXPECT_EQ(stored_files(), before);
  EXPECT_EQ(query_rows(url(), "SELECT count(*) FROM infra_file"), records);
  EXPECT_EQ(served(kept_path), existing);

  // Right at the limits the same uploads are stored.
  const Envelope longest_name = upload({{"file", std::string(252, 'n') + ".png", "256 characters",
                                         "image/" + std::string(122, 't')}});
  EXPECT_EQ(longest_name.code, 0) << longest_name.msg;
  const Envelope longest_path =
      upload({{"path", std::nullopt, segment_255 + "/" + std::string(250, 's') + "/"}, {"file", "a.png", "511"}});
  EXPECT_EQ(longest_path.code, 0) << longest_path.msg;
}

// A failed insert leaves the stored files exactly as they were: a file that
// another record points to keeps its bytes, and no temporary file is left.
TEST_F(FileEndpointsTest, FailedInsertOverAStoredFileKeepsItsBytes) {
  run_sql(url(), "ALTER TABLE infra_file ADD CONSTRAINT refuse_marked_paths CHECK (name NOT LIKE 'refused/%')");
  const Envelope first = upload({{"path", std::nullopt, "same/"}, {"file", "x.png", "the first record's bytes"}});
  ASSERT_EQ(first.code, 0) << first.msg;
  const std::string path = path_of(first.data.at("id").as_int64());
  ASSERT_EQ(path, "same/x.png");
  const auto before = stored_files();

  // The base name is x.png again, so the same path; the name fails the insert.
  const Envelope refused = upload({{"path", std::nullopt, "same/"}, {"file", "refused/x.png", "other bytes"}});
  EXPECT_EQ(refused.code, 500);
  EXPECT_EQ(refused.msg, "保存文件记录失败");
  EXPECT_EQ(served(path), "the first record's bytes");
  EXPECT_EQ(stored_files(), before);
  run_sql(url(), "ALTER TABLE infra_file DROP CONSTRAINT refuse_marked_paths");

  // A saved record over the same path still replaces the bytes (last upload
  // wins), again without a temporary file left behind.
  const Envelope second = upload({{"path", std::nullopt, "same/"}, {"file", "x.png", "the second upload"}});
  ASSERT_EQ(second.code, 0) << second.msg;
  EXPECT_EQ(served(path), "the second upload");
  EXPECT_EQ(stored_files(), before);
}

// Each URL serves exactly the file it was made for: the stored name comes
// back after one decoding, whatever "%", spaces or letters it holds.
TEST_F(FileEndpointsTest, PublicUrlsServeExactlyTheirFile) {
  const struct {
    std::string name;
    std::string url_path;  // after the base URL
  } cases[] = {
      {"a.png", "/enc/a.png"},
      {"%61.png", "/enc/%2561.png"},
      {"50% off.png", "/enc/50%25%20off.png"},
      {"my file (1).png", "/enc/my%20file%20(1).png"},
      {"\xE6\x88\xAA\xE5\x9B\xBE 1.png", "/enc/%E6%88%AA%E5%9B%BE%201.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string content = "content of " + c.name;
    const Envelope answer = upload({{"path", std::nullopt, "enc/"}, {"file", c.name, content}});
    ASSERT_EQ(answer.code, 0) << answer.msg;
    const std::string expected_url = std::string(base_url) + c.url_path;
    EXPECT_EQ(answer.data.at("url").as_string(), expected_url);
    EXPECT_EQ(record(answer.data.at("id").as_int64())[3], expected_url);
    EXPECT_EQ(served(c.url_path.substr(1)), content);
  }
  // Decoded once: "%61" is "a", and "%252561" is the name "%2561", which
  // nobody stored.
  EXPECT_EQ(served("enc/%61.png"), "content of a.png");
  EXPECT_FALSE(served("enc/%252561.png"));
}

}  // namespace
}  // namespace tarnwick::testing
