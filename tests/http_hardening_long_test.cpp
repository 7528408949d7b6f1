// A large stored file read slowly, at the service's own limits: the download
// takes longer than the head deadline and than a single write's inactivity
// limit, and still arrives whole. Long: CI runs it, local runs may skip it.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/paced_download.hpp"
#include "support/test_server.hpp"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;

TEST(HttpLongDownload, FortyMebibytesAtOneMebibytePerSecondArriveWhole) {
  const fs::path root = fs::temp_directory_path() / ("tarnwick-long-" + std::to_string(::getpid()));
  fs::create_directories(root);
  constexpr std::uint64_t size = 40ull * 1024 * 1024;
  write_pattern_file(root / "large.bin", size);
  TestServer server({.adjust = [&root](TestServerConfig& config) { config.storage.file_storage_dir = root; }});
  const PacedDownload got = paced_download(server.port(), "/files/large.bin", 1024 * 1024);
  EXPECT_NE(got.head.find("200"), std::string::npos) << got.head;
  EXPECT_FALSE(got.closed_early);
  EXPECT_EQ(got.body_bytes, size);
  fs::remove_all(root);
}

}  // namespace
}  // namespace tarnwick::testing
