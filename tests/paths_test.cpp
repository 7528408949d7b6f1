// Storage paths: the normaliser, and writing and removing files below a root
// without ever leaving it.

#include "storage/paths.hpp"
#include "storage/stored_name.hpp"
#include "host/logging.hpp"
#include "support/stdout_capture.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tarnwick::storage {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// The tests compare these texts exactly, in the table below and where writes and removals refuse a
// path, so a reworded message has to change here as well.
constexpr auto empty = "file path must not be empty";
constexpr auto escapes = "file path escapes storage root";
constexpr auto bad_utf8 = "file path must be valid UTF-8";
constexpr auto unsupported = "file path contains unsupported characters";

TEST(NormalizeRelativePath, Table) {
  // Backslashes count as separators, and empty and "." segments are dropped, which is why
  // "/a//b/./c.png" gives "a/b/c.png". A ".." segment is refused even where the path would stay
  // inside, as in "a/../b"; names that merely contain dots, such as "..." or "..x", are ordinary.
  // Segments are judged from left to right: "../\xff" fails for escaping, while "a\xff/.." fails
  // for its encoding.
  const struct {
    // A std::string and not a character pointer, because one row holds a NUL byte that would
    // otherwise end the input early.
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
    // PrintToString escapes control characters and broken UTF-8, so a failing row can still be
    // read in the trace.
    SCOPED_TRACE(::testing::PrintToString(c.input));
    const auto result = normalize_relative_path(c.input);
    if (c.ok) {
      ASSERT_TRUE(result.has_value()) << result.error().message;
      EXPECT_EQ(*result, c.expected);
      // A normalised path is a fixed point.
      EXPECT_EQ(normalize_relative_path(*result), result);
    } else {
      ASSERT_FALSE(result.has_value()) << *result;
      EXPECT_EQ(result.error().message, c.expected);
      // A refused path breaks a rule of the normaliser and not a system call, so the error carries
      // no cause.
      EXPECT_FALSE(result.error().cause);
    }
  }
}

// A missing file reads as an empty string, so this cannot tell absent from empty; the tests use
// fs::exists or a directory listing for that.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// Writes straight to the path without the code under test, to set up names and contents that this
// code might refuse. The parent directory has to exist: a failed open is not reported.
void put_file(const fs::path& path, std::string_view content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Names in a directory, for spotting stray temporary files.
std::vector<std::string> entries(const fs::path& directory) {
  // The order of directory_iterator is unspecified, so the names are sorted to compare with a
  // fixed list. A dot sorts before letters, which puts temporary names ahead of the others.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// mkdtemp overwrites the six X characters in place and creates the directory in the same step, so
// it needs a writable string and parallel runs do not collide.
fs::path make_temp_directory(const char* label) {
  std::string pattern = (fs::temp_directory_path() / (std::string(label) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// Each test gets an object of its own and with it a fresh, empty root. A test that needs a place
// beyond the root fills in the second path.
class LocalFiles : public ::testing::Test {
 protected:
  // remove_all deletes symbolic links and does not follow them, so links from the root to the
  // outside directory do no harm here. That directory is removed separately, if the test made one.
  void TearDown() override {
    fs::remove_all(root);
    if (!outside.empty()) fs::remove_all(outside);
  }
  // The initialiser runs when the fixture is constructed, so the directory exists before the test
  // body starts.
  fs::path root = make_temp_directory("storage-root");
  fs::path outside;  // a directory beside the root, for escape attempts
};

TEST_F(LocalFiles, WriteCreatesDirectoriesThenReplacesContent) {
  ASSERT_TRUE(write_local_file(root, "x/y/z.bin", "first"));
  EXPECT_TRUE(fs::is_directory(root / "x" / "y"));
  EXPECT_EQ(read_file(root / "x/y/z.bin"), "first");

  // Normalises to the same x/y/z.bin. The new content is shorter on purpose of the check:
  // overwriting in place without truncation would leave "2ndst".
  ASSERT_TRUE(write_local_file(root, "\\x\\y\\.\\z.bin", "2nd"));
  EXPECT_EQ(read_file(root / "x/y/z.bin"), "2nd");
  EXPECT_EQ(entries(root / "x/y"), std::vector<std::string>{"z.bin"});

  // No bytes at all is still an upload: the file has to exist with size 0.
  ASSERT_TRUE(write_local_file(root, "empty.bin", ""));
  EXPECT_TRUE(fs::exists(root / "empty.bin"));
  EXPECT_EQ(fs::file_size(root / "empty.bin"), 0u);
}

TEST_F(LocalFiles, RejectedPathWritesNothing) {
  const auto result = write_local_file(root, "../escaped.bin", "x");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, escapes);
  // Looks both in the root and at the place the path would have led to, since a wrong write could
  // land in either.
  EXPECT_TRUE(entries(root).empty());
  EXPECT_FALSE(fs::exists(root.parent_path() / "escaped.bin"));
}

TEST_F(LocalFiles, WriteFailuresNameThePathAndCause) {
  // Two different obstacles: a file stands where a directory is needed, and a directory stands
  // where the file should go. The first fails while directories are made, the second while the
  // file is written.
  put_file(root / "plain", "a file, not a directory");
  fs::create_directory(root / "dir");

  const auto under_file = write_local_file(root, "plain/x.bin", "x");
  ASSERT_FALSE(under_file);
  // The message names the directory that could not be made and not the upload itself; the second
  // failure below names the target.
  EXPECT_EQ(under_file.error().message, "create upload directory " + (root / "plain").string());
  EXPECT_EQ(under_file.error().cause, std::errc::not_a_directory);

  const auto onto_directory = write_local_file(root, "dir", "x");
  ASSERT_FALSE(onto_directory);
  EXPECT_EQ(onto_directory.error().message, "write upload " + (root / "dir").string());
  // describe() joins the message and the text of its cause with a colon; the message alone leaves
  // the system's reason out.
  EXPECT_EQ(onto_directory.error().describe(),
            "write upload " + (root / "dir").string() + ": " + std::make_error_code(std::errc::is_a_directory).message());
  // Neither failed write may leave a temporary file beside the two obstacles.
  EXPECT_EQ(entries(root), (std::vector<std::string>{"dir", "plain"}));
}

// A write that fails half-way (here: the file-size limit is hit) leaves the
// old content in place and no temporary file behind.
TEST_F(LocalFiles, FailedWriteKeepsTheOldContent) {
  ASSERT_TRUE(write_local_file(root, "a/keep.bin", "old content"));

  // The limit applies to the whole process, so the old value is saved and put back right after the
  // one write.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default this signal ends the process when a write passes the limit. With it ignored, the
  // write fails with an error code that the code under test can report.
  const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  // Only the soft limit is lowered; the hard one stays, so the old value can be restored without
  // privileges. The 65536 bytes written below are far over 4096.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The result is only stored here. An assertion before the limit and the handler are restored
  // could leave the test and impose both on the tests that follow.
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
  // The two contents differ in letter and in length, so a mixture, a cut-off file and an empty one
  // all equal neither of them.
  const std::string a(32 * 1024, 'a');
  const std::string b(48 * 1024, 'b');
  // The file has to exist before the reader starts: a missing one reads as empty and would be
  // counted as a torn read.
  ASSERT_TRUE(write_local_file(root, "shared.bin", a));

  std::atomic<bool> done{false};
  std::atomic<int> torn_reads{0};
  // Opens the file anew on each pass. An open file keeps showing the bytes it was opened on even
  // if a rename replaces the name meanwhile, so whole-file replacement gives whole reads.
  std::thread reader([&] {
    while (!done) {
      const std::string seen = read_file(root / "shared.bin");
      if (seen != a && seen != b) ++torn_reads;
    }
  });
  std::atomic<int> failures{0};
  // Failures are counted and judged on the main thread after the joins. The threads get copies of
  // this lambda, but the copies refer to the same counter, which is therefore atomic.
  const auto writer = [&](const std::string& content) {
    for (int i = 0; i < 25; ++i) {
      if (!write_local_file(root, "shared.bin", content)) ++failures;
    }
  };
  std::thread writer_a(writer, a);
  std::thread writer_b(writer, b);
  writer_a.join();
  writer_b.join();
  // Set only after both writers have finished, so the reader runs alongside all of their writes.
  done = true;
  reader.join();

  EXPECT_EQ(failures, 0);
  EXPECT_EQ(torn_reads, 0);
  EXPECT_EQ(entries(root), std::vector<std::string>{"shared.bin"});
}

TEST_F(LocalFiles, SymbolicLinksCannotCarryWritesOrRemovalsOutside) {
  // Kept in the fixture's member so that TearDown removes this directory even if an assertion
  // leaves the test early.
  outside = make_temp_directory("outside");
  put_file(outside / "victim.txt", "outside content");
  // Links in three positions: as the first directory, below a real directory, and as the file
  // itself. A check of the first or last segment alone would miss one of them.
  fs::create_directory_symlink(outside, root / "link");
  fs::create_directory(root / "real");
  fs::create_directory_symlink(outside, root / "real" / "nested-link");
  fs::create_symlink(outside / "victim.txt", root / "file-link");

  // Existing files, new files and new directories behind a link are all refused at the directory
  // step, before a file is opened.
  for (const char* path : {"link/victim.txt", "link/new.txt", "link/sub/new.txt", "real/nested-link/victim.txt"}) {
    SCOPED_TRACE(path);
    const auto result = write_local_file(root, path, "written through a link");
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message.starts_with("create upload directory ")) << result.error().describe();
  }
  // Here the directory is fine and only the last segment is a link. The write is refused outright:
  // it neither follows the link nor replaces it by a file, as the last check of this test
  // confirms.
  const auto onto_link = write_local_file(root, "file-link", "written through a link");
  ASSERT_FALSE(onto_link);
  EXPECT_EQ(onto_link.error().message, "write upload " + (root / "file-link").string());

  // Removal has one message for both positions of a link. Even the link itself is not deleted,
  // although that would leave the outside file alone.
  for (const char* path : {"link/victim.txt", "real/nested-link/victim.txt", "file-link"}) {
    SCOPED_TRACE(path);
    const auto result = remove_local_file(root, path);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "remove upload " + (root / path).string());
  }

  // The listing shows that neither new.txt nor sub came into being outside; the content check
  // shows that the existing file was not overwritten.
  EXPECT_EQ(entries(outside), std::vector<std::string>{"victim.txt"});
  EXPECT_EQ(read_file(outside / "victim.txt"), "outside content");
  EXPECT_TRUE(fs::is_symlink(root / "file-link"));
}

TEST_F(LocalFiles, RemoveDeletesOnlyTheFileAndToleratesMissingOnes) {
  ASSERT_TRUE(write_local_file(root, "a/b/c.bin", "x"));
  // Removal normalises its path as writing does, so another spelling of a/b/c.bin finds the same
  // file.
  ASSERT_TRUE(remove_local_file(root, "/a\\b/c.bin"));
  EXPECT_FALSE(fs::exists(root / "a/b/c.bin"));
  EXPECT_TRUE(fs::is_directory(root / "a/b"));  // empty directories stay

  EXPECT_TRUE(remove_local_file(root, "a/b/c.bin"));        // already removed
  EXPECT_TRUE(remove_local_file(root, "never/made/x.bin"));  // missing directories
  // Removal is idempotent down to the root: a missing file, missing directories and a missing root
  // all count as success, so a repeated call needs no special case.
  EXPECT_TRUE(remove_local_file(root / "no-root", "x.bin"));

  // Tolerance for missing files does not extend to bad paths: the path is refused by its form,
  // whether or not something is there.
  const auto bad_path = remove_local_file(root, "a/../b");
  ASSERT_FALSE(bad_path);
  EXPECT_EQ(bad_path.error().message, escapes);

  // The directory is empty by now, so removing it could have succeeded; it is refused because it
  // is not a file.
  const auto directory = remove_local_file(root, "a/b");
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message, "remove upload " + (root / "a/b").string());
  EXPECT_TRUE(fs::is_directory(root / "a/b"));
}

// A staged upload touches nothing until it is placed (only where nothing
// is) or renamed over the target; discarding it leaves the directory as it
// was. Unnamed staging shows no name at all meanwhile; named staging one
// that carries this process's identity.
TEST_F(LocalFiles, StagedBytesReachTheTargetOnlyWhenAskedTo) {
  for (const Staging staging : {Staging::unnamed, Staging::named}) {
    const bool named = staging == Staging::named;
    SCOPED_TRACE(named ? "named" : "unnamed");
    // Each way of staging works in its own subdirectory, so the exact listings of one round are
    // not disturbed by the other.
    const std::string d = named ? "named" : "unnamed";
    ASSERT_TRUE(write_local_file(root, d + "/taken.bin", "old"));

    auto over_taken = stage_local_file(root, d + "/taken.bin", "new", staging);
    ASSERT_TRUE(over_taken) << over_taken.error().describe();
    EXPECT_EQ(read_file(root / d / "taken.bin"), "old");
    // The temporary name is empty exactly when the staging is unnamed, so callers can tell from it
    // whether there is a name in the directory.
    EXPECT_EQ(over_taken->temporary_name().empty(), !named);
    if (named) {
      EXPECT_EQ(entries(root / d), (std::vector<std::string>{over_taken->temporary_name(), "taken.bin"}));
      EXPECT_EQ(temporary_upload_owner(over_taken->temporary_name()), this_upload_owner());
    } else {
      EXPECT_EQ(entries(root / d), std::vector<std::string>{"taken.bin"});
    }
    // place_if_absent has three outcomes: placed, target taken, or an error. Comparing with false
    // accepts only the second; a plain negation would accept an error in its place.
    EXPECT_EQ(over_taken->place_if_absent(), false);
    EXPECT_EQ(read_file(root / d / "taken.bin"), "old");
    over_taken->discard();
    EXPECT_EQ(entries(root / d), std::vector<std::string>{"taken.bin"});

    auto replacing = stage_local_file(root, d + "/taken.bin", "newer", staging);
    ASSERT_TRUE(replacing);
    ASSERT_TRUE(replacing->replace_target());
    // Discarding after a successful replacement has to be harmless: the bytes now belong to the
    // target, which must survive the call.
    replacing->discard();  // nothing left to discard
    EXPECT_EQ(read_file(root / d / "taken.bin"), "newer");
    EXPECT_EQ(entries(root / d), std::vector<std::string>{"taken.bin"});

    // Staging already creates the missing directory e, but the target's name appears only once the
    // upload is placed.
    auto fresh = stage_local_file(root, d + "/e/fresh.bin", "fresh", staging);
    ASSERT_TRUE(fresh);
    EXPECT_FALSE(fs::exists(root / d / "e/fresh.bin"));
    EXPECT_EQ(fresh->place_if_absent(), true);
    EXPECT_EQ(read_file(root / d / "e/fresh.bin"), "fresh");
    EXPECT_EQ(entries(root / d / "e"), std::vector<std::string>{"fresh.bin"});
    // Takes the placed file back; the directory made for it stays behind, empty.
    ASSERT_TRUE(fresh->remove_placed());
    EXPECT_TRUE(entries(root / d / "e").empty());
  }
}

// A rename over the target that fails (here: a directory has taken the
// target's place since staging) takes the temporary name with it.
TEST_F(LocalFiles, FailedReplacementLeavesNoTemporaryName) {
  for (const Staging staging : {Staging::unnamed, Staging::named}) {
    const std::string d = staging == Staging::named ? "named" : "unnamed";
    SCOPED_TRACE(d);
    ASSERT_TRUE(write_local_file(root, d + "/t.bin", "old"));
    auto staged = stage_local_file(root, d + "/t.bin", "new", staging);
    ASSERT_TRUE(staged);
    fs::remove(root / d / "t.bin");
    // A plain file cannot be renamed over a directory, so this forces the replacement to fail
    // after a successful staging.
    fs::create_directories(root / d / "t.bin/inside");

    const auto replaced = staged->replace_target();
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().message, "write upload " + (root / d / "t.bin").string());
    // The call has to be allowed after a failed replacement too; the listings then show that it
    // removed neither the directory nor its content.
    staged->discard();
    EXPECT_EQ(entries(root / d), std::vector<std::string>{"t.bin"});
    EXPECT_EQ(entries(root / d / "t.bin"), std::vector<std::string>{"inside"});
  }
}

// The storage directory turns read-only between staging and placing (a
// read-only bind mount over the root, in a mount namespace of this thread's
// own): unnamed bytes leave nothing behind, and a temporary name that can no
// longer be removed is logged at error with its path. Running as root,
// permissions would not stop the writes; the mount does.
TEST_F(LocalFiles, StorageTurningReadOnlyMidUploadLeavesNothingUnlogged) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: a mount namespace and a read-only bind mount";
  // Only the calling thread moves to the new namespace, and it stays there for the rest of the
  // run. Some containers forbid the call even to root, hence a skip and not a failure.
  if (::unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no mount namespace here: " << std::strerror(errno);
  // Mounts can be shared between namespaces, in which case the mounts below would show up in the
  // rest of the system. Marking the whole tree private stops that, so it has to come first.
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
  ASSERT_TRUE(write_local_file(root, "ro/taken.bin", "old"));
  // Binding the root onto itself makes it a mount of its own, which can then turn read-only
  // without affecting the file system around it.
  ASSERT_EQ(::mount(root.c_str(), root.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  // Remounting together with the bind flag changes this one mount and not the file system below
  // it. Passing true adds the read-only flag, passing false clears it.
  const auto read_only = [&](bool on) {
    const unsigned long flags = MS_REMOUNT | MS_BIND | (on ? MS_RDONLY : 0);
    return ::mount(nullptr, root.c_str(), nullptr, flags, nullptr) == 0;
  };

  // One upload for each way to finish: replacing a file, placing a new one, and replacing from a
  // named temporary. They have to be staged while the root is still writable.
  auto replacing = stage_local_file(root, "ro/taken.bin", "new");
  auto placing = stage_local_file(root, "ro/fresh.bin", "fresh");
  auto named = stage_local_file(root, "ro/taken.bin", "named", Staging::named);
  ASSERT_TRUE(replacing && placing && named);
  // Linux refuses this remount while a file on the mount is open for writing, so the staged
  // uploads must not hold writable descriptors at this point.
  ASSERT_TRUE(read_only(true)) << "remount read-only: " << std::strerror(errno);

  // The filter has to let errors of this target through, and the capture has to be in place before
  // the first failing call, or the expected line would be lost.
  log::install("tarnwick_api=info");
  tarnwick::testing::StdoutCapture capture;
  const auto replaced = replacing->replace_target();
  const auto placed = placing->place_if_absent();
  const auto named_replaced = named->replace_target();
  replacing->discard();
  placing->discard();
  named->discard();
  capture.restore();
  log::install(std::nullopt);
  // Writable again before the checks below, any of which may leave the test: TearDown has to
  // delete files in this root.
  ASSERT_TRUE(read_only(false));

  for (const auto* failed : {&replaced.error(), &named_replaced.error()}) {
    EXPECT_EQ(failed->message, "write upload " + (root / "ro/taken.bin").string());
    EXPECT_EQ(failed->cause, std::errc::read_only_file_system);
  }
  ASSERT_FALSE(placed);
  EXPECT_EQ(placed.error().cause, std::errc::read_only_file_system);
  // Only the named staging's temporary stays, and the log says where; it
  // carries this process's identity, so the next start-up removes it.
  const std::string left = named->temporary_name();
  EXPECT_EQ(entries(root / "ro"), (std::vector<std::string>{left, "taken.bin"}));
  EXPECT_EQ(read_file(root / "ro/taken.bin"), "old");
  EXPECT_EQ(temporary_upload_owner(left), this_upload_owner());
  const auto logged = capture.lines_with("temporary upload removal failed");
  // One line for three failed uploads: the two others leave no name to report, and the named one
  // is logged once although both its replacement and its discard ran.
  ASSERT_EQ(logged.size(), 1u) << capture.text();
  EXPECT_NE(logged[0].find("ERROR"), std::string::npos) << logged[0];
  EXPECT_NE(logged[0].find((root / "ro" / left).string()), std::string::npos) << logged[0];
  // The root cannot be deleted while it is a mount point, so the bind mount has to go before
  // TearDown. The lazy unmount works even if something still uses it.
  EXPECT_EQ(::umount2(root.c_str(), MNT_DETACH), 0);
}

// Taking back a placed upload removes only its own bytes: another upload of
// the same path that has since renamed its bytes over them keeps its file,
// and one that renames them in after the removal finds its path free.
TEST_F(LocalFiles, RemovingAPlacedUploadSparesTheBytesThatReplacedIt) {
  // The first order of events: the second upload finds the path taken and renames its bytes over
  // it before the first one is taken back. The removal then succeeds but must not delete by name
  // alone, since the name now leads to the second upload's bytes.
  auto first = stage_local_file(root, "p/same.bin", "first");
  ASSERT_TRUE(first);
  ASSERT_EQ(first->place_if_absent(), true);
  auto second = stage_local_file(root, "p/same.bin", "second");
  ASSERT_TRUE(second);
  ASSERT_EQ(second->place_if_absent(), false);
  ASSERT_TRUE(second->replace_target());
  ASSERT_TRUE(first->remove_placed());
  EXPECT_EQ(read_file(root / "p/same.bin"), "second");

  // The other order: the third upload is taken back between the fourth's failed placing and its
  // rename. The path is free for a moment, and the rename has to work without a file to replace.
  auto third = stage_local_file(root, "p/other.bin", "third");
  ASSERT_TRUE(third);
  ASSERT_EQ(third->place_if_absent(), true);
  auto fourth = stage_local_file(root, "p/other.bin", "fourth");
  ASSERT_TRUE(fourth);
  ASSERT_EQ(fourth->place_if_absent(), false);
  ASSERT_TRUE(third->remove_placed());
  EXPECT_FALSE(fs::exists(root / "p/other.bin"));
  ASSERT_TRUE(fourth->replace_target());
  EXPECT_EQ(read_file(root / "p/other.bin"), "fourth");
  EXPECT_EQ(entries(root / "p"), (std::vector<std::string>{"other.bin", "same.bin"}));
}

// Sets the access and modification times back, in whole seconds. A symbolic link would be changed
// itself and not what it points to. The ASSERT leaves just this helper, but the failure still
// counts for the test.
void age_file(const fs::path& path, std::chrono::seconds age) {
  const auto when = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - age);
  const timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Only temporary upload files older than the age limit go, at any depth,
// and never through a link.
TEST_F(LocalFiles, StaleTemporaryUploadsAreSwept) {
  outside = make_temp_directory("outside");
  fs::create_directories(root / "a/b");
  // The name is recognised by its start ".upload-" and its end ".tmp"; what lies between need not
  // be hexadecimal, as .upload-x.tmp shows.
  const std::vector<std::string> stale = {".upload-0123456789abcdef.tmp", "a/.upload-x.tmp",
                                          "a/b/.upload-fedcba9876543210.tmp"};
  const std::vector<std::string> kept = {".upload-0000000000000000.tmp",  // recent
                                         "a/upload-1.tmp", "a/b/.upload-1.tmp.png", "a/b/photo.png"};
  for (const auto& name : stale) {
    put_file(root / name, "stale");
    age_file(root / name, std::chrono::hours(2));
  }
  for (const auto& name : kept) put_file(root / name, "kept");
  // These names lack the leading dot, go on after .tmp or are ordinary. They are made two hours
  // old so that the name is the one thing that can save them.
  for (const auto& name : {"a/upload-1.tmp", "a/b/.upload-1.tmp.png", "a/b/photo.png"}) {
    age_file(root / name, std::chrono::hours(2));
  }
  // The counterpart: the right name, but 50 minutes old against a limit of 60.
  age_file(root / kept[0], std::chrono::minutes(50));
  // This file matches by name and by age, so it survives only if the sweep does not follow the
  // link made below.
  put_file(outside / ".upload-0123456789abcdef.tmp", "outside");
  age_file(outside / ".upload-0123456789abcdef.tmp", std::chrono::hours(2));
  fs::create_directory_symlink(outside, root / "a/link");

  const auto removed = remove_stale_uploads(root, std::chrono::hours(1));
  ASSERT_TRUE(removed) << removed.error().describe();
  EXPECT_EQ(*removed, stale.size());
  for (const auto& name : stale) EXPECT_FALSE(fs::exists(root / name)) << name;
  for (const auto& name : kept) EXPECT_EQ(read_file(root / name), "kept") << name;
  EXPECT_EQ(read_file(outside / ".upload-0123456789abcdef.tmp"), "outside");

  // A root that does not exist has nothing to sweep: the answer is a count of 0 and not an error.
  EXPECT_EQ(remove_stale_uploads(root / "no-root", std::chrono::hours(1)), 0u);
}

// A process id that was in use a moment ago and is not any more.
pid_t ended_pid() {
  // The child ends with _exit, which skips exit handlers and does not flush output buffers copied
  // from the parent a second time.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  // The child has to be waited for: until then it remains as a zombie and its process id still
  // counts as existing.
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

TEST(TemporaryUploadNames, CarryTheirOwner) {
  // The identity is an optional value, empty when it cannot be determined. The assertion comes
  // first because the lines below dereference it.
  const auto& self = this_upload_owner();
  ASSERT_TRUE(self) << "this process's identity is unknown (/proc missing?)";
  EXPECT_EQ(self->pid, ::getpid());
  const std::string name = new_temporary_upload_name();
  EXPECT_TRUE(is_temporary_upload_name(name)) << name;
  // Name and owner convert both ways: reading the name gives back the same owner that went into
  // it.
  EXPECT_EQ(temporary_upload_owner(name), self) << name;
  // Two calls by the same process give different names, so concurrent uploads to one directory do
  // not share a temporary file.
  EXPECT_NE(new_temporary_upload_name(), name);

  UploadOwner dashed = *self;
  // A host name may contain dashes and dots, the very characters that separate the parts of the
  // file name. Reading the name back must still give the whole host.
  dashed.host = "web-01.example-site";
  EXPECT_EQ(temporary_upload_owner(new_temporary_upload_name(dashed)), dashed);

  // Names that yield no owner: made without one, too few parts, a process id that is no number or
  // is 0, an empty part, and a missing leading dot. For the sweep such files have only their age
  // to go by.
  for (const std::string other : {new_temporary_upload_name(std::nullopt), ".upload-0123456789abcdef.tmp"s,
                                  ".upload-x-1-m-r-h.tmp"s, ".upload-0-1-m-r-h.tmp"s, ".upload-12-1-m-r-.tmp"s,
                                  ".upload-12-1--r-h.tmp"s, "upload-12-1-m-r-h.tmp"s}) {
    EXPECT_FALSE(temporary_upload_owner(other)) << other;
  }
}

// Start-up removes what a process of this machine left once that process
// has ended, however recent; a live process's files stay, and so do those
// of other hosts and of names without an owner until they are an hour old.
TEST_F(LocalFiles, LeftoversOfEndedProcessesGoAtOnce) {
  const UploadOwner self = *this_upload_owner();
  UploadOwner ended = self;
  ended.pid = ended_pid();
  UploadOwner reused = self;  // this pid, but another process's start
  // A process id can be given to a new process. Comparing the start time as well reveals that the
  // one that wrote the file has ended, although the number is in use.
  reused.start_ticks += 1;
  UploadOwner other_host = ended;
  // The process id of this owner and the next is an ended one, but it says nothing about a process
  // on another host or machine. Such files are left to the age rule.
  other_host.host = "elsewhere";
  UploadOwner other_machine = ended;
  other_machine.machine = "0123456789abcdef0123456789abcdefn1";

  // Three ended owners go at age 0, and three files go for being two hours old, even that of the
  // running process. The file of the other machine stays at 50 minutes, below the limit of an
  // hour.
  const struct {
    std::string name;
    std::chrono::seconds age;
    bool removed;
  } cases[] = {
      {new_temporary_upload_name(ended), std::chrono::seconds(0), true},
      {"sub/" + new_temporary_upload_name(ended), std::chrono::seconds(0), true},
      {new_temporary_upload_name(reused), std::chrono::seconds(0), true},
      {new_temporary_upload_name(self), std::chrono::seconds(0), false},
      {new_temporary_upload_name(self), std::chrono::hours(2), true},  // the hour rule still holds
      {new_temporary_upload_name(other_host), std::chrono::seconds(0), false},
      {new_temporary_upload_name(other_host), std::chrono::hours(2), true},
      {new_temporary_upload_name(other_machine), std::chrono::minutes(50), false},
      {new_temporary_upload_name(std::nullopt), std::chrono::seconds(0), false},
      {new_temporary_upload_name(std::nullopt), std::chrono::hours(2), true},
  };
  fs::create_directory(root / "sub");
  std::size_t expected = 0;
  for (const auto& c : cases) {
    put_file(root / c.name, "left over");
    // An age of 0 leaves the file with the time it was just written.
    if (c.age.count() > 0) age_file(root / c.name, c.age);
    // The count is taken from the table and comes to 6, so a new row needs no change elsewhere.
    expected += c.removed ? 1 : 0;
  }
  const auto removed = remove_stale_uploads(root, std::chrono::hours(1));
  ASSERT_TRUE(removed) << removed.error().describe();
  EXPECT_EQ(*removed, expected);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(root / c.name), !c.removed) << c.name;
}

TEST(StoredUploadLimits, PathsAndColumnTexts) {
  const std::string segment_255(255, 's');
  // Sixteen segments of one letter make only 31 bytes, so when a seventeenth is refused it is for
  // the depth and not for the length.
  std::string deep_16;
  for (int i = 0; i < 16; ++i) deep_16 += (i == 0 ? "" : "/") + std::string("d");
  // Length is limited for the whole path and for each segment: 255 + 1 + 255 = 511 bytes pass and
  // two more do not, while a single segment of 256 bytes fails although the path is short. Names
  // of temporary uploads are refused as the last segment, since the sweep would take such a file
  // for a leftover.
  const struct {
    std::string path;
    bool accepted;
  } paths[] = {
      {"a.png", true},
      {segment_255 + "/" + segment_255, true},  // 511 bytes
      {segment_255 + "/" + segment_255 + "/x", false},  // 513 bytes
      {segment_255 + "s", false},
      {deep_16, true},
      {deep_16 + "/d", false},
      {"dir/.upload-0123456789abcdef.tmp", false},
      {".upload-0123456789abcdef.tmp/a.png", true},  // only files are temporary
      {"dir/upload-0123456789abcdef.tmp", true},
  };
  for (const auto& c : paths) {
    SCOPED_TRACE(c.path.substr(0, 40));
    // The function returns the problem it found or nothing, so acceptance is the absence of a
    // result.
    EXPECT_EQ(!stored_path_problem(c.path), c.accepted);
  }

  // The limit counts characters and not bytes: 128 pass and 129 fail, whether a character takes
  // one byte or three.
  EXPECT_FALSE(column_text_problem(std::string(128, 'x'), 128));
  EXPECT_TRUE(column_text_problem(std::string(129, 'x'), 128));
  std::string chinese;
  for (int i = 0; i < 128; ++i) chinese += "\xE5\x9B\xBE";  // 384 bytes, 128 characters
  EXPECT_FALSE(column_text_problem(chinese, 128));
  EXPECT_TRUE(column_text_problem(chinese + "x", 128));
  // Far below the limit, but broken UTF-8 and a NUL byte are problems at any length.
  EXPECT_TRUE(column_text_problem("bad\xFF", 128));
  EXPECT_TRUE(column_text_problem("nul\0byte"s, 128));
}

// Decoding the URL path once gives back the stored name.
TEST(PublicFileUrl, EncodesEachSegment) {
  // Base and path are joined by exactly one slash, whichever of them brings its own. A percent
  // sign in a name is encoded itself: "%61.png" becomes "%2561.png", which decodes once to the
  // stored name and not to "a.png". Characters a path segment may hold, such as + & = and @, stay
  // as they are, while other bytes are escaped one by one, so a three-byte character gives three
  // escapes.
  const struct {
    std::string base;
    std::string path;
    std::string url;
  } cases[] = {
      {"http://h/files", "ab/c-d_e.f~g.png", "http://h/files/ab/c-d_e.f~g.png"},
      {"http://h/files/", "/a.png", "http://h/files/a.png"},
      {"http://h/files", "50% off/my file (1).png", "http://h/files/50%25%20off/my%20file%20(1).png"},
      {"http://h/files", "%61.png", "http://h/files/%2561.png"},
      {"http://h/files", "a+b&c=d;e,f!$'*:@.txt", "http://h/files/a+b&c=d;e,f!$'*:@.txt"},
      {"http://h/files", "\xE6\x88\xAA\xE5\x9B\xBE.png", "http://h/files/%E6%88%AA%E5%9B%BE.png"},
      {"http://h/files", "a\"b<c>d[e]f^g`h{i}j|k\\l.png", "http://h/files/a%22b%3Cc%3Ed%5Be%5Df%5Eg%60h%7Bi%7Dj%7Ck%5Cl.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(public_file_url(c.base, c.path), c.url);
  }
}

}  // namespace
}  // namespace tarnwick::storage
