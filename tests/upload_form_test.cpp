// Reading an upload form and naming the stored file: the pieces of the upload
// endpoint that need neither socket nor database.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "storage/part_text.hpp"
#include "storage/stored_name.hpp"
#include "storage/upload_form.hpp"

namespace tarnwick::storage {
namespace {

using namespace std::string_literals;

// Builds multipart bodies by hand to check what read_upload_form makes of them, then checks how
// part text is decoded and how stored paths and URLs are formed. part() writes one part for
// boundary B and leaves the form open, so a test can append close or cut the text at a chosen
// byte. A const body is only read, while a modifiable string can hand its buffer to the form.
std::string part(const std::string& disposition, const std::string& content, const std::string& type = "") {
  std::string out = "--B\r\nContent-Disposition: form-data; " + disposition + "\r\n";
  if (!type.empty()) out += "Content-Type: " + type + "\r\n";
  // The last line break belongs to the delimiter that follows, not to the content; a file part
  // without it counts as unfinished.
  return out + "\r\n" + content + "\r\n";
}
const std::string close = "--B--\r\n";

TEST(UploadForm, LastFilePartWinsWithTheLastNameAndTypeGiven) {
  const std::string body = part(R"(name="file"; filename="a.png")", "first", "image/png") +
                           part(R"(name="other")", "skipped") +
                           part(R"(name="file")", "second") +  // no name or type: earlier ones stay
                           part(R"(name="path")", "dir/") + close;
  const auto form = read_upload_form("B", body, true);
  ASSERT_TRUE(form);
  EXPECT_EQ(form->content, "second");
  EXPECT_EQ(form->file_name, "a.png");
  EXPECT_EQ(form->content_type, "image/png");
  EXPECT_EQ(form->path, "dir/");
}

TEST(UploadForm, DefaultsWithoutNameOrType) {
  // An empty file is still a file: content is present and empty, not absent.
  const auto form = read_upload_form("B", part(R"(name="file")", "") + close, true);
  ASSERT_TRUE(form);
  EXPECT_EQ(form->content, "");
  EXPECT_EQ(form->file_name, "upload.bin");
  EXPECT_EQ(form->content_type, "application/octet-stream");
  EXPECT_FALSE(form->path);
}

// Where the body stops decides: inside the file part the form fails; inside
// the path part the path is dropped; anywhere else the form just ends there.
TEST(UploadForm, BodyStoppingEarly) {
  const std::string file = part(R"(name="file"; filename="x.bin")", "0123456789");
  const std::string path = part(R"(name="path")", "dir/");
  // With size() - 6 the file part ends at "012345", and with size() - 2 it has all ten digits but
  // no line break after them; both fail although the path before them is whole. The 40 characters
  // of the later part stop at "nam", inside its header, so the finished file is kept and no path
  // is known.
  const struct {
    const char* title;
    std::string body;
    bool complete;
    bool fails;
    std::optional<std::string> content;
    std::optional<std::string> path;
  } cases[] = {
      {"cut inside the file part", path + file.substr(0, file.size() - 6), false, true, {}, {}},
      {"missing close inside the file part", path + file.substr(0, file.size() - 2), true, true, {}, {}},
      {"cut inside the path part before the file", path.substr(0, path.size() - 3), false, false, {}, {}},
      {"cut after the path, before the file", path + "--B", false, false, {}, "dir/"},
      {"cut inside a later part keeps the file", file + path.substr(0, 40), false, false, "0123456789", {}},
      {"no closing boundary after a whole file", file + "--B", true, false, "0123456789", {}},
      {"not a form at all", "garbage", true, false, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    const auto form = read_upload_form("B", c.body, c.complete);
    ASSERT_EQ(!form, c.fails);
    // Taking the file part out of the body reads the same form.
    std::string owned = c.body;
    const auto taken = read_upload_form("B", owned, c.complete);
    ASSERT_EQ(!taken, c.fails);
    if (c.fails) continue;
    EXPECT_EQ(form->content, c.content);
    EXPECT_EQ(form->path, c.path);
    EXPECT_EQ(taken->content, c.content);
    EXPECT_EQ(taken->path, c.path);
    if (!c.content) EXPECT_EQ(owned, c.body);  // nothing taken
  }
}

// The form taken from a body holds the file in the body's own buffer: no
// second buffer of the file's size, whichever file part wins.
TEST(UploadForm, FilePartIsTakenOutOfTheBodyWithoutACopy) {
  // Far too long for a small-string buffer, so the text lives on the heap and its address can pass
  // between strings.
  const std::string file(256 * 1024, 'f');
  const struct {
    const char* title;
    std::string body;
  } cases[] = {
      {"the only part", part(R"(name="file")", file) + close},
      {"after a path", part(R"(name="path")", "dir/") + part(R"(name="file")", file) + close},
      {"the later of two", part(R"(name="file")", "first") + part(R"(name="file")", file) + close},
      {"before other parts", part(R"(name="file")", file) + part(R"(name="other")", "x") + close},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    std::string body = c.body;
    // Noted after the copy, which has a buffer of its own, and before the read, which empties
    // body.
    const char* buffer = body.data();
    const auto form = read_upload_form("B", body, true);
    ASSERT_TRUE(form);
    ASSERT_TRUE(form->content);
    EXPECT_EQ(*form->content, file);
    // The file's bytes lay behind the part headers, so an equal address means they moved to the
    // front of the same buffer.
    EXPECT_EQ(form->content->data(), buffer);
    EXPECT_TRUE(body.empty());
  }
}

TEST(PartText, Charsets) {
  // In the malformed row E5 9B is one cut-off sequence and gives one U+FFFD, while FF, ED, A0 and
  // 80 give one each, since A0 cannot follow ED. In UTF-16LE, 3D D8 00 DE is the pair D83D DE00,
  // or U+1F600. The s suffix keeps zero bytes that would end a plain literal.
  const struct {
    const char* title;
    std::string bytes;
    std::optional<std::string> charset;
    std::string text;
  } cases[] = {
      {"utf-8 by default", "logos/\xE5\x9B\xBE/", std::nullopt, "logos/\xE5\x9B\xBE/"},
      {"unknown label reads as utf-8", "a\xC3\xA9", "x-unheard-of", "a\xC3\xA9"},
      {"malformed utf-8: one U+FFFD per maximal subpart", "a\xE5\x9B" "b\xFF\xED\xA0\x80", std::nullopt,
       "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"latin1 is windows-1252", "caf\xE9\x80", "ISO-8859-1", "caf\xC3\xA9\xE2\x82\xAC"},
      {"utf-16le with a pair", "a\0\x3D\xD8\x00\xDE"s, " utf-16le ", "a\xF0\x9F\x98\x80"},
      {"utf-16be lone surrogate and odd byte", "\xD8\x00\x00z!"s, "utf-16be", "\xEF\xBF\xBDz\xEF\xBF\xBD"},
      {"byte-order mark overrides the label", "\xEF\xBB\xBF\xC3\xA9", "latin1", "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(decode_part_text(c.bytes, c.charset), c.text);
  }
}

TEST(StoredName, ContentDerivedPath) {
  const std::string digest(64, 'f');
  // The extension follows the last dot, in lower case. A dot in first place does not count, so
  // ".env" has none but "..env" gives ".env". A 17th character, a hyphen or a non-ASCII byte drops
  // the extension whole instead of shortening it.
  const struct {
    std::string file_name;
    std::string path;  // after the digest
  } cases[] = {
      {"photo.JPG", ".jpg"},
      {"archive.tar.gz", ".gz"},
      {".env", ""},
      {"..env", ".env"},
      {"README", ""},
      {"trailing.", ""},
      {"..", ""},
      {"x.abcdefghijklmnop", ".abcdefghijklmnop"},  // 16 characters
      {"x.abcdefghijklmnopq", ""},                  // 17
      {"x.tar-gz", ""},
      {"x.p\xC3\xA9g", ""},
      {"C:\\tmp\\x.PNG", ".png"},
      {"dir/", ".bin"},  // base name upload.bin
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file_name);
    EXPECT_EQ(content_derived_path(digest, upload_base_name(c.file_name)), digest + c.path);
  }
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(StoredName, ChosenPathAndUrl) {
  // White space around the path is trimmed first, U+3000 and U+00A0 included, and nothing left
  // means no candidate. The file name is then appended without a separator, so "logos" gives
  // "logosa.png".
  EXPECT_EQ(chosen_path_candidate("  screens/2024/  ", "a.png"), "screens/2024/a.png");
  EXPECT_EQ(chosen_path_candidate("logos", "a.png"), "logosa.png");
  EXPECT_EQ(chosen_path_candidate("\xE3\x80\x80\tlogos/\xC2\xA0\n", "a.png"), "logos/a.png");
  EXPECT_EQ(chosen_path_candidate(" \t\r\n", "a.png"), std::nullopt);
  EXPECT_EQ(chosen_path_candidate("", "a.png"), std::nullopt);
  // The slashes on both sides of the join become one.
  EXPECT_EQ(public_file_url("http://h/files//", "/a/b.png"), "http://h/files/a/b.png");
}

}  // namespace
}  // namespace tarnwick::storage
