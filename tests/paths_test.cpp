// Storage paths: the normaliser, and writing and removing files below a root
// without ever leaving it.

#include "storage/paths.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tarnwick::storage {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

constexpr auto empty = "file path must not be empty";
constexpr auto escapes = "file path escapes storage root";
constexpr auto bad_utf8 = "file path must be valid UTF-8";
constexpr auto unsupported = "file path contains unsupported characters";

TEST(NormalizeRelativePath, Table) {
  const struct {
    std::string input;
    std::string expected;  // the path, or the error message
    bool ok;
  } cases[] = {
      {"images\\2024\\a.png", "images/2024/a.png", true},
      {"\\images\\2024\\a.png", "images/2024/a.png", true},
      {"/a//b/./c.png", "a/b/c.png", true},
      {"./a", "a", true},
      {"a/b/", "a/b", true},
      {"a/./././b", "a/b", true},
      {"...", "...", true},
      {".hidden/..x", ".hidden/..x", true},
      {"my file (1).png", "my file (1).png", true},
      {"\xe5\x9b\xbe\xe7\x89\x87.png", "\xe5\x9b\xbe\xe7\x89\x87.png", true},
      {"C:x", "C:x", true},
      {"\xc2\xa0nbsp", "\xc2\xa0nbsp", true},  // U+00A0 is not a control character
      {"", empty, false},
      {"/", empty, false},
      {"///", empty, false},
      {"\\\\", empty, false},
      {"./", empty, false},
      {"/././/", empty, false},
      {"../a", escapes, false},
      {"a/../b", escapes, false},
      {"a/..", escapes, false},
      {"a/b/../c", escapes, false},
      {"a\\..\\b", escapes, false},
      {"a?b.png", unsupported, false},
      {"a#b", unsupported, false},
      {"a\tb", unsupported, false},
      {"dir/a\nb", unsupported, false},
      {"a\x7f", unsupported, false},
      {"a\xc2\x85", unsupported, false},  // U+0085, a C1 control
      {"a\0b"s, unsupported, false},
      {"\xff.png", bad_utf8, false},
      {"\xc0\xaf", bad_utf8, false},          // overlong "/"
      {"\xed\xa0\x80", bad_utf8, false},      // a surrogate
      {"\xe5\x9b", bad_utf8, false},          // truncated
      {"a\xff/..", bad_utf8, false},          // the first failing segment decides
      {"../\xff", escapes, false},
      {"a#/\xff", unsupported, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    const auto result = normalize_relative_path(c.input);
    if (c.ok) {
      ASSERT_TRUE(result.has_value()) << result.error().message;
      EXPECT_EQ(*result, c.expected);
      // A normalised path is a fixed point.
      EXPECT_EQ(normalize_relative_path(*result), result);
    } else {
      ASSERT_FALSE(result.has_value()) << *result;
      EXPECT_EQ(result.error().message, c.expected);
      EXPECT_FALSE(result.error().cause);
    }
  }
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void put_file(const fs::path& path, std::string_view content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Names in a directory, for spotting stray temporary files.
std::vector<std::string> entries(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

fs::path make_temp_directory(const char* label) {
  std::string pattern = (fs::temp_directory_path() / (std::string(label) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

class LocalFiles : public testing::Test {
 protected:
  void TearDown() override {
    fs::remove_all(root);
    if (!outside.empty()) fs::remove_all(outside);
  }
  fs::path root = make_temp_directory("storage-root");
  fs::path outside;  // a directory beside the root, for escape attempts
};

TEST_F(LocalFiles, WriteCreatesDirectoriesThenReplacesContent) {
  ASSERT_TRUE(write_local_file(root, "x/y/z.bin", "first"));
  EXPECT_TRUE(fs::is_directory(root / "x" / "y"));
  EXPECT_EQ(read_file(root / "x/y/z.bin"), "first");

  ASSERT_TRUE(write_local_file(root, "\\x\\y\\.\\z.bin", "2nd"));
  EXPECT_EQ(read_file(root / "x/y/z.bin"), "2nd");
  EXPECT_EQ(entries(root / "x/y"), std::vector<std::string>{"z.bin"});

  ASSERT_TRUE(write_local_file(root, "empty.bin", ""));
  EXPECT_TRUE(fs::exists(root / "empty.bin"));
  EXPECT_EQ(fs::file_size(root / "empty.bin"), 0u);
}

TEST_F(LocalFiles, RejectedPathWritesNothing) {
  const auto result = write_local_file(root, "../escaped.bin", "x");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, escapes);
  EXPECT_TRUE(entries(root).empty());
  EXPECT_FALSE(fs::exists(root.parent_path() / "escaped.bin"));
}

TEST_F(LocalFiles, WriteFailuresNameThePathAndCause) {
  put_file(root / "plain", "a file, not a directory");
  fs::create_directory(root / "dir");

  const auto under_file = write_local_file(root, "plain/x.bin", "x");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().message, "create upload directory " + (root / "plain").string());
  EXPECT_EQ(under_file.error().cause, std::errc::not_a_directory);

  const auto onto_directory = write_local_file(root, "dir", "x");
  ASSERT_FALSE(onto_directory);
  EXPECT_EQ(onto_directory.error().message, "write upload " + (root / "dir").string());
  EXPECT_EQ(onto_directory.error().describe(),
            "write upload " + (root / "dir").string() + ": " + std::make_error_code(std::errc::is_a_directory).message());
  EXPECT_EQ(entries(root), (std::vector<std::string>{"dir", "plain"}));
}

// A write that fails half-way (here: the file-size limit is hit) leaves the
// old content in place and no temporary file behind.
TEST_F(LocalFiles, FailedWriteKeepsTheOldContent) {
  ASSERT_TRUE(write_local_file(root, "a/keep.bin", "old content"));

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto result = write_local_file(root, "a/keep.bin", std::string(64 * 1024, 'n'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous_handler);

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "write upload " + (root / "a/keep.bin").string());
  EXPECT_EQ(result.error().cause, std::errc::file_too_large);
  EXPECT_EQ(read_file(root / "a/keep.bin"), "old content");
  EXPECT_EQ(entries(root / "a"), std::vector<std::string>{"keep.bin"});
}

// Readers see one writer's bytes or the other's, never a mixture or a
// truncated file; the last rename wins.
TEST_F(LocalFiles, ConcurrentWritersReplaceWholeFiles) {
  const std::string a(32 * 1024, 'a');
  const std::string b(48 * 1024, 'b');
  ASSERT_TRUE(write_local_file(root, "shared.bin", a));

  std::atomic<bool> done{false};
  std::atomic<int> torn_reads{0};
  std::thread reader([&] {
    while (!done) {
      const std::string seen = read_file(root / "shared.bin");
      if (seen != a && seen != b) ++torn_reads;
    }
  });
  std::atomic<int> failures{0};
  const auto writer = [&](const std::string& content) {
    for (int i = 0; i < 25; ++i) {
      if (!write_local_file(root, "shared.bin", content)) ++failures;
    }
  };
  std::thread writer_a(writer, a);
  std::thread writer_b(writer, b);
  writer_a.join();
  writer_b.join();
  done = true;
  reader.join();

  EXPECT_EQ(failures, 0);
  EXPECT_EQ(torn_reads, 0);
  EXPECT_EQ(entries(root), std::vector<std::string>{"shared.bin"});
}

TEST_F(LocalFiles, SymbolicLinksCannotCarryWritesOrRemovalsOutside) {
  outside = make_temp_directory("outside");
  put_file(outside / "victim.txt", "outside content");
  fs::create_directory_symlink(outside, root / "link");
  fs::create_directory(root / "real");
  fs::create_directory_symlink(outside, root / "real" / "nested-link");
  fs::create_symlink(outside / "victim.txt", root / "file-link");

  for (const char* path : {"link/victim.txt", "link/new.txt", "link/sub/new.txt", "real/nested-link/victim.txt"}) {
    SCOPED_TRACE(path);
    const auto result = write_local_file(root, path, "written through a link");
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message.starts_with("create upload directory ")) << result.error().describe();
  }
  const auto onto_link = write_local_file(root, "file-link", "written through a link");
  ASSERT_FALSE(onto_link);
  EXPECT_EQ(onto_link.error().message, "write upload " + (root / "file-link").string());

  for (const char* path : {"link/victim.txt", "real/nested-link/victim.txt", "file-link"}) {
    SCOPED_TRACE(path);
    const auto result = remove_local_file(root, path);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "remove upload " + (root / path).string());
  }

  EXPECT_EQ(entries(outside), std::vector<std::string>{"victim.txt"});
  EXPECT_EQ(read_file(outside / "victim.txt"), "outside content");
  EXPECT_TRUE(fs::is_symlink(root / "file-link"));
}

TEST_F(LocalFiles, RemoveDeletesOnlyTheFileAndToleratesMissingOnes) {
  ASSERT_TRUE(write_local_file(root, "a/b/c.bin", "x"));
  ASSERT_TRUE(remove_local_file(root, "/a\\b/c.bin"));
  EXPECT_FALSE(fs::exists(root / "a/b/c.bin"));
  EXPECT_TRUE(fs::is_directory(root / "a/b"));  // empty directories stay

  EXPECT_TRUE(remove_local_file(root, "a/b/c.bin"));        // already removed
  EXPECT_TRUE(remove_local_file(root, "never/made/x.bin"));  // missing directories
  EXPECT_TRUE(remove_local_file(root / "no-root", "x.bin"));

  const auto bad_path = remove_local_file(root, "a/../b");
  ASSERT_FALSE(bad_path);
  EXPECT_EQ(bad_path.error().message, escapes);

  const auto directory = remove_local_file(root, "a/b");
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message, "remove upload " + (root / "a/b").string());
  EXPECT_TRUE(fs::is_directory(root / "a/b"));
}

}  // namespace
}  // namespace tarnwick::storage
