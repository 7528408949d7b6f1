// The real binary killed with SIGKILL while uploads of a few MiB are being
// written to the disk, twenty times over: after a restart, no temporary
// upload file is left anywhere in the storage directory.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "auth/token_issuance.hpp"
#include "storage/storage_tree.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/test_db.hpp"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto token = "0f1e2d3c4b5a69780f1e2d3c4b5a6978";
constexpr auto boundary = "----crash-boundary-91d2";

std::string upload_request(const std::string& path, const std::string& file_name, const std::string& content) {
  std::string body = std::string("--") + boundary + "\r\nContent-Disposition: form-data; name=\"path\"\r\n\r\n" + path +
                     "\r\n--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                     file_name + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" +
                     boundary + "--\r\n";
  HttpRequest request{.method = "POST", .target = "/admin-api/infra/file/upload-url", .body = std::move(body)};
  request.headers.emplace_back("Content-Type", std::string("multipart/form-data; boundary=") + boundary);
  request.headers.emplace_back("Authorization", std::string("Bearer ") + token);
  return to_raw(request);
}

std::vector<std::string> temporaries(const fs::path& root) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (storage::is_temporary_upload_name(entry.path().filename().string())) {
      found.push_back(fs::relative(entry.path(), root).string());
    }
  }
  return found;
}

// Whether `pid` holds a file open below `root` that is still being staged:
// one without a name ("… (deleted)", as an O_TMPFILE file shows) or under a
// temporary upload name.
bool staging_in_progress(pid_t pid, const fs::path& root) {
  std::error_code error;
  const std::string prefix = root.string() + "/";
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    const fs::path target = fs::read_symlink(entry.path(), error);
    if (error) continue;
    const std::string text = target.string();
    if (!text.starts_with(prefix)) continue;
    if (text.ends_with(" (deleted)") || storage::is_temporary_upload_name(target.filename().string())) return true;
  }
  return false;
}

class UploadCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (pg_url_base().empty()) GTEST_SKIP() << "TEST_PG_URL_BASE is not set";
    url_ = fresh_database("upload_crash_long_test");
    // Marked as this service's own session, which start-up keeps.
    run_sql(url_, std::string("INSERT INTO system_oauth2_access_token(id,access_token,refresh_token,user_id,user_type,"
                              "client_id,scopes,expires_time,create_time,update_time,creator,updater,deleted) VALUES "
                              "(1,'") + token + "','r',1,2,'default','[]',(NOW() AT TIME ZONE 'utc') + interval "
                              "'1 day',NOW(),NOW(),'" + std::string(auth::session_marker) + "','" +
                              std::string(auth::session_marker) + "',0)");
    char pattern[] = "/tmp/upload_crash_XXXXXX";
    root_ = fs::path(::mkdtemp(pattern));
  }
  void TearDown() override {
    if (!root_.empty()) fs::remove_all(root_);
  }

  // A running service, answering.
  std::unique_ptr<ServiceProcess> start() {
    port_ = free_port();
    auto service = std::make_unique<ServiceProcess>(
        std::map<std::string, std::string>{{"DATABASE_URL", url_},
                                           {"ADMIN_PASSWORD", "a-password-long-enough-for-start"},
                                           {"PORT", std::to_string(port_)},
                                           {"FILE_STORAGE_DIR", root_.string()},
                                           {"PATH", "/usr/bin:/bin"}});
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < give_up) {
      try {
        HttpRequest health{.method = "GET", .target = "/health"};
        if (const auto answer = send(port_, health); answer && answer->status == 200) return service;
      } catch (const std::exception&) {
        // not listening yet
      }
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "the service did not answer\n" << service->output() << service->errors();
    return service;
  }

  std::string url_;
  fs::path root_;
  std::uint16_t port_ = 0;
};

TEST_F(UploadCrashTest, NoTemporaryFileOutlivesKilledUploads) {
  // Two uploads to paths that are free (placed without replacing) and two
  // to a path that holds a file (renamed over it after the record).
  const std::string content(4 << 20, 'k');
  int rounds_caught_mid_write = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    fs::remove_all(root_ / "fresh");
    auto service = start();
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; ++i) {
      const std::string raw = i < 2 ? upload_request("fresh/", std::to_string(i) + ".bin", content)
                                    : upload_request("shared/", "taken.bin", content);
      clients.emplace_back([port = port_, raw] {
        try {
          (void)send_raw(port, raw);
        } catch (const std::exception&) {
          // the kill cut the connection
        }
      });
    }
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    bool caught = false;
    while (!caught && std::chrono::steady_clock::now() < give_up) {
      caught = staging_in_progress(service->pid(), root_);
      if (!caught) std::this_thread::sleep_for(200us);
    }
    rounds_caught_mid_write += caught ? 1 : 0;
    service->signal(SIGKILL);
    ASSERT_TRUE(service->wait_exit(10s));
    for (auto& client : clients) client.join();
  }
  // The kill must really land while bytes are staged, or this shows nothing.
  EXPECT_GE(rounds_caught_mid_write, 10);

  auto service = start();
  // The start-up sweep runs beside serving: give it a moment.
  std::vector<std::string> left = temporaries(root_);
  const auto give_up = std::chrono::steady_clock::now() + 15s;
  while (!left.empty() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(100ms);
    left = temporaries(root_);
  }
  std::string listing;
  for (const auto& name : left) listing += name + "\n";
  EXPECT_TRUE(left.empty()) << listing;
}

}  // namespace
}  // namespace tarnwick::testing
