// Uploads and deletes whose clients reset the connection at random moments
// after sending: once the disk has been touched, the record that belongs to
// it must still be written or taken back. Afterwards the disk and infra_file
// agree: every live record's file exists with the record's size, and every
// stored file has a live record.

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "host/pg/pool.hpp"
#include "storage/storage_tree.hpp"
#include "support/http_client.hpp"
#include "support/test_db.hpp"
#include "support/test_server.hpp"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

constexpr auto token = "fedcba9876543210fedcba9876543210";
constexpr auto boundary = "----reset-boundary-5c1f";

std::vector<std::vector<std::string>> query_rows(const std::string& url, const std::string& sql) {
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(url.c_str()), &PQfinish);
  if (PQstatus(conn.get()) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(conn.get()));
  std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(conn.get(), sql.c_str()), &PQclear);
  if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) throw std::runtime_error(PQerrorMessage(conn.get()));
  std::vector<std::vector<std::string>> rows;
  for (int r = 0; r < PQntuples(result.get()); ++r) {
    std::vector<std::string> row;
    for (int c = 0; c < PQnfields(result.get()); ++c) row.emplace_back(PQgetvalue(result.get(), r, c));
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string upload_request(const std::optional<std::string>& path, const std::string& file_name,
                           const std::string& content) {
  std::string body;
  if (path) {
    body += std::string("--") + boundary + "\r\nContent-Disposition: form-data; name=\"path\"\r\n\r\n" + *path + "\r\n";
  }
  body += std::string("--") + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + file_name +
          "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" + boundary + "--\r\n";
  HttpRequest request{.method = "POST", .target = "/admin-api/infra/file/upload-url", .body = body};
  request.headers.emplace_back("Content-Type", std::string("multipart/form-data; boundary=") + boundary);
  request.headers.emplace_back("Authorization", std::string("Bearer ") + token);
  return to_raw(request);
}

std::string delete_request(std::int64_t id) {
  HttpRequest request{.method = "DELETE", .target = "/admin-api/infra/file/delete?id=" + std::to_string(id)};
  request.headers.emplace_back("Authorization", std::string("Bearer ") + token);
  return to_raw(request);
}

// Sends `raw` whole, waits `pause`, then closes with SO_LINGER 0: the server
// sees a reset, not an orderly end.
void send_and_reset(std::uint16_t port, const std::string& raw, std::chrono::microseconds pause) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    throw std::runtime_error("connect");
  }
  std::size_t sent = 0;
  while (sent < raw.size()) {
    const ssize_t n = ::send(fd, raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::this_thread::sleep_for(pause);
  const linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
}

// What the disk and the live records of storage 7 disagree on, one line each.
std::vector<std::string> audit(const std::string& url, const fs::path& root) {
  std::vector<std::string> problems;
  std::set<std::string> recorded;
  for (const auto& row : query_rows(url, "SELECT id,path,size FROM infra_file WHERE deleted=0 AND config_id=7")) {
    recorded.insert(row[1]);
    const fs::path file = root / row[1];
    std::error_code error;
    const auto size = fs::file_size(file, error);
    if (error) problems.push_back("record " + row[0] + " has no file " + row[1]);
    else if (std::to_string(size) != row[2])
      problems.push_back("record " + row[0] + " says " + row[2] + " bytes, " + row[1] + " has " + std::to_string(size));
  }
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const std::string relative = fs::relative(entry.path(), root).string();
    if (storage::is_temporary_upload_name(entry.path().filename().string())) {
      problems.push_back("temporary file left: " + relative);
    } else if (!recorded.contains(relative)) {
      problems.push_back("file without a live record: " + relative);
    }
  }
  return problems;
}

class FileClientResetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (pg_url_base().empty()) GTEST_SKIP() << "TEST_PG_URL_BASE is not set";
    url_ = fresh_database("file_client_resets_test");
    run_sql(url_, std::string("INSERT INTO system_oauth2_access_token(id,access_token,refresh_token,user_id,user_type,"
                              "client_id,scopes,expires_time,create_time,update_time,creator,updater,deleted) VALUES "
                              "(1,'") + token + "','r',1,2,'default','[]',(NOW() AT TIME ZONE 'utc') + interval "
                              "'1 day',NOW(),NOW(),'t','t',0)");
    char pattern[] = "/tmp/file_resets_XXXXXX";
    root_ = fs::path(::mkdtemp(pattern));
    TestServerOptions options;
    options.database_url = url_;
    options.adjust = [root = root_](TestServerConfig& config) { config.storage.file_storage_dir = root; };
    server_ = std::make_unique<TestServer>(std::move(options));
  }

  void TearDown() override {
    server_.reset();
    if (!root_.empty()) fs::remove_all(root_);
  }

  // Uploads and waits for the answer; the new record's id.
  std::int64_t upload(const std::optional<std::string>& path, const std::string& name, const std::string& content) {
    const auto answer = send_raw(server_->port(), upload_request(path, name, content));
    if (!answer) throw std::runtime_error("no answer to an upload");
    const json::object envelope = json::parse(answer->body).as_object();
    if (envelope.at("code").as_int64() != 0) throw std::runtime_error("upload failed: " + answer->body);
    return envelope.at("data").at("id").as_int64();
  }

  // Every connection back and idle, three times in a row (bounded).
  void wait_until_pool_rests() {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int quiet = 0;
    while (quiet < 3 && std::chrono::steady_clock::now() < give_up) {
      const auto stats = server_->pool()->stats();
      quiet = stats.open == stats.idle && stats.waiting == 0 && stats.connecting == 0 ? quiet + 1 : 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  std::string url_;
  fs::path root_;
  std::unique_ptr<TestServer> server_;
};

TEST_F(FileClientResetsTest, DiskAndRecordsAgreeAfterClientsResetMidRequest) {
  std::mt19937 random(20270102);
  std::uniform_int_distribution<int> pause_us(0, 30000);

  // Records to delete: identical content in pairs, so that some deletes race
  // for a shared file, and a few chosen paths.
  std::vector<std::int64_t> to_delete;
  for (int i = 0; i < 40; ++i) {
    if (i % 5 == 0) {
      to_delete.push_back(upload("kept/" + std::to_string(i) + "/", "c.png", "chosen " + std::to_string(i)));
    } else {
      to_delete.push_back(upload(std::nullopt, "pair.png", "pair " + std::to_string(i / 2)));
    }
  }
  ASSERT_TRUE(audit(url_, root_).empty());

  // Uploads and deletes all at once, each client leaving 0-30 ms after
  // sending; together they queue for the pool's connections, so many leave
  // while their statements wait or run. Content repeats (identical content
  // shares a file) but a path always holds the same bytes, so every record's
  // size is its file's.
  std::shuffle(to_delete.begin(), to_delete.end(), random);
  struct Client {
    std::string raw;
    std::chrono::microseconds pause;
  };
  std::vector<Client> clients;
  for (int i = 0; i < 40; ++i) {
    std::string raw;
    if (i % 4 == 0) {
      raw = upload_request("left/" + std::to_string(i) + "/", "u.bin", std::string(100 + i, 'x'));
    } else {
      raw = upload_request(std::nullopt, "u.png", "upload " + std::to_string(i % 13) + std::string(i % 13, 'y'));
    }
    clients.push_back({std::move(raw), std::chrono::microseconds(pause_us(random))});
    clients.push_back({delete_request(to_delete[static_cast<std::size_t>(i)]),
                       std::chrono::microseconds(pause_us(random))});
  }
  std::vector<std::thread> threads;
  for (const Client& client : clients) {
    threads.emplace_back([port = server_->port(), &client] { send_and_reset(port, client.raw, client.pause); });
  }
  for (auto& thread : threads) thread.join();

  // A graceful stop waits for every connection's work to end. The pool's
  // own clean-up of statements cancelled with their clients (a cancel
  // request, then the connection back) is let finish first: stopping tears
  // down the request threads one by one, which such work must not outlive.
  server_->begin_stop();
  wait_until_pool_rests();
  server_->stop();
  const auto problems = audit(url_, root_);
  std::string listing;
  for (const auto& problem : problems) listing += problem + "\n";
  EXPECT_TRUE(problems.empty()) << listing;
}

}  // namespace
}  // namespace tarnwick::testing
