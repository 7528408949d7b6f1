// The multipart/form-data reader: what it reports for a table of bodies, and
// that the result never depends on how the body is cut into chunks.

#include "storage/multipart.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace tarnwick::storage {
namespace {

using namespace std::string_literals;

// Everything the parser reported, with a part's data pieces joined so that
// differently chunked bodies compare equal.
struct Outcome {
  // Events stand in the order of the calls, and those made before an error are kept, so a test can
  // see how far the parser got.
  std::vector<std::string> events;
  std::optional<std::string> error;

  friend bool operator==(const Outcome&, const Outcome&) = default;
  // GoogleTest prints a failed comparison through this operator; without it the report would fall
  // back to a generic dump of the value.
  friend std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
    for (const auto& event : outcome.events) out << "[" << event << "] ";
    return out << "error=" << outcome.error.value_or("none");
  }
};

// An absent value is left out, while a present but empty one shows as "filename=", so the tests
// can tell filename="" from no filename at all.
std::string describe(const PartHeaders& headers) {
  std::string text = "begin";
  const auto field = [&](const char* key, const std::optional<std::string>& value) {
    // The s suffix makes the first operand a std::string; two plain character pointers cannot be
    // added.
    if (value) text += " "s + key + "=" + *value;
  };
  field("name", headers.name);
  field("filename", headers.filename);
  field("type", headers.content_type);
  field("charset", headers.charset);
  return text;
}

class Recorder final : public MultipartHandler {
 public:
  void on_part_begin(const PartHeaders& headers) override { events.push_back(describe(headers)); }
  void on_part_data(std::string_view bytes) override {
    // The parser must not report empty pieces. A part without content therefore gives "begin"
    // followed directly by "end".
    EXPECT_FALSE(bytes.empty());
    // Opens a data entry at the first piece and extends it with later ones: "hel" then "lo"
    // becomes "data:hello". The "end" pushed between parts keeps the next part's data from joining
    // this entry, and no other event text starts with "data:".
    if (events.empty() || !events.back().starts_with("data:")) events.push_back("data:");
    events.back().append(bytes);
  }
  void on_part_end() override { events.push_back("end"); }
  void on_form_end() override { events.push_back("form-end"); }

  std::vector<std::string> events;
};

Outcome parse_chunks(std::string_view boundary, const std::vector<std::string_view>& chunks,
                     MultipartLimits limits = {}) {
  // Declared before the parser, which reports into it, so that it is destroyed after it.
  Recorder recorder;
  MultipartParser parser(boundary, recorder, limits);
  std::optional<MultipartError> error;
  for (const auto chunk : chunks) {
    // Assigns and tests in one step: the first error stops the feeding.
    if ((error = parser.feed(chunk))) break;
  }
  // finish() reports a body that stops too early. It is skipped after a failed feed so that the
  // first error is the one compared.
  if (!error) error = parser.finish();
  // The events can be moved out here because the parser makes no further calls.
  Outcome outcome{std::move(recorder.events), std::nullopt};
  if (error) outcome.error = error->description;
  return outcome;
}

Outcome parse_whole(std::string_view boundary, std::string_view body, MultipartLimits limits = {}) {
  return parse_chunks(boundary, {body}, limits);
}

// One body with its expected outcome. The boundary is given as in the Content-Type header, without
// the two leading dashes that the body puts before it.
struct BodyCase {
  const char* title;
  std::string boundary;
  std::string body;
  std::vector<std::string> events;
  std::optional<std::string> error;
};

// Built on the first call and then shared by reference, so string views into the bodies stay valid
// for the rest of the run.
const std::vector<BodyCase>& body_cases() {
  // The CRLF before a boundary belongs to the delimiter, so "hello\r\n--AaB03x" yields "hello".
  // "begin" waits for the complete header block, so bodies with broken headers report nothing.
  // "end" comes as soon as the delimiter matches, before the bytes after it are judged, hence
  // "end" followed by an error for "--bc". Bytes that may start a delimiter are held back:
  // "truncated\r\n--" reports just "truncated". Bodies with NUL bytes need the s suffix, which
  // covers the whole run of adjacent literals; a plain literal would stop at the first NUL.
  static const std::vector<BodyCase> cases = {
      {"simple file part", "AaB03x",
       "--AaB03x\r\n"
       "Content-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n"
       "Content-Type: text/plain\r\n"
       "\r\n"
       "hello\r\n"
       "--AaB03x--\r\n",
       {"begin name=file filename=a.txt type=text/plain", "data:hello", "end", "form-end"},
       std::nullopt},
      {"path and file, with preamble and epilogue", "AaB03x",
       "this preamble is ignored\r\n"
       "--AaB03x\r\n"
       "Content-Disposition: form-data; name=\"path\"\r\n"
       "\r\n"
       "  screens/2024/  \r\n"
       "--AaB03x\r\n"
       "content-disposition: form-data; name=\"file\"; filename=\"a.png\"\r\n"
       "content-type: image/png\r\n"
       "\r\n"
       "\x89PNG\r\n\x1a\n\0\0"s
       "\r\n"
       "--AaB03x--\r\n"
       "and so is this epilogue, even with --AaB03x in it\r\n",
       {"begin name=path", "data:  screens/2024/  ", "end", "begin name=file filename=a.png type=image/png",
        "data:\x89PNG\r\n\x1a\n\0\0"s, "end", "form-end"},
       std::nullopt},
      {"boundary that needed quoting, unquoted parameters", "a b'()+_,-./:=?",
       "--a b'()+_,-./:=?\r\n"
       "Content-Disposition: form-data; name=path\r\n"
       "\r\n"
       "x\r\n"
       "--a b'()+_,-./:=?--",
       {"begin name=path", "data:x", "end", "form-end"},
       std::nullopt},
      {"content type with charset", "b",
       "--b\r\n"
       "Content-Disposition: form-data; name=\"path\"\r\n"
       "Content-Type: text/plain; charset=\"ISO-8859-1\"\r\n"
       "\r\n"
       "caf\xe9\r\n"
       "--b--\r\n",
       {"begin name=path type=text/plain; charset=\"ISO-8859-1\" charset=iso-8859-1", "data:caf\xe9", "end",
        "form-end"},
       std::nullopt},
      {"filename with backslashes kept, escaped quote read", "b",
       "--b\r\n"
       "Content-Disposition: form-data; name=\"file\"; filename=\"C:\\tmp\\x \\\"1\\\".png\"\r\n"
       "\r\n"
       "x\r\n"
       "--b--\r\n",
       {"begin name=file filename=C:\\tmp\\x \"1\".png", "data:x", "end", "form-end"},
       std::nullopt},
      {"extended filename wins over the plain one", "b",
       "--b\r\n"
       "Content-Disposition: form-data; name=\"file\"; filename=\"fallback.txt\"; "
       "filename*=UTF-8''%E5%9B%BE%20a.png\r\n"
       "\r\n"
       "x\r\n"
       "--b--\r\n",
       {"begin name=file filename=\xe5\x9b\xbe a.png", "data:x", "end", "form-end"},
       std::nullopt},
      {"empty file, part without headers, padding after boundaries", "b",
       "--b \t\r\n"
       "Content-Disposition: form-data; name=\"file\"; filename=\"\"\r\n"
       "\r\n"
       "\r\n"
       "--b\r\n"
       "\r\n"
       "anonymous\r\n"
       "--b--",
       {"begin name=file filename=", "end", "begin", "data:anonymous", "end", "form-end"},
       std::nullopt},
      {"content resembling the delimiter is data", "AaB03x",
       "--AaB03x\r\n"
       "Content-Disposition: form-data; name=\"file\"\r\n"
       "\r\n"
       "\r\n--AaB03\r\r\n-\r\n--\r\n--AaB0x\r\r\r\n"
       "\r\n--AaB03x--",
       {"begin name=file", "data:\r\n--AaB03\r\r\n-\r\n--\r\n--AaB0x\r\r\r\n", "end", "form-end"},
       std::nullopt},
      {"folded header line", "b",
       "--b\r\n"
       "Content-Disposition: form-data;\r\n"
       "\tname=\"file\"\r\n"
       "X-Other: a\r\n"
       " b\r\n"
       "\r\n"
       "x\r\n"
       "--b--",
       {"begin name=file", "data:x", "end", "form-end"},
       std::nullopt},
      {"form without parts", "b", "--b--\r\n", {"form-end"}, std::nullopt},
      {"missing final boundary", "b",
       "--b\r\n"
       "Content-Disposition: form-data; name=\"file\"\r\n"
       "\r\n"
       "truncated\r\n--",
       {"begin name=file", "data:truncated"},
       "multipart body ended inside a part"},
      {"body ends after a boundary", "b", "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx\r\n--b",
       {"begin name=a", "data:x", "end"},
       "multipart body ended after a boundary"},
      {"body ends inside headers", "b", "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n",
       {},
       "multipart body ended inside a part's headers"},
      {"garbage", "b", "this is not a multipart body \r\n-b\r\n", {}, "multipart body has no boundary"},
      {"empty body", "b", "", {}, "multipart body has no boundary"},
      {"bytes after a boundary", "b", "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx\r\n--bc\r\n",
       {"begin name=a", "data:x", "end"},
       "unexpected bytes after a multipart boundary"},
      {"bare line feed after a boundary", "b", "--b\r\r\n", {}, "multipart boundary line does not end in CRLF"},
      {"header line without a colon", "b", "--b\r\nContent-Disposition form-data\r\n\r\nx\r\n--b--",
       {},
       "malformed part header line"},
      {"unterminated quote in Content-Disposition", "b",
       "--b\r\nContent-Disposition: form-data; name=\"a\r\n\r\nx\r\n--b--",
       {},
       "malformed Content-Disposition header"},
  };
  return cases;
}

TEST(MultipartParser, ReportsTheEventsOfEachBody) {
  for (const auto& c : body_cases()) {
    SCOPED_TRACE(c.title);
    // The extra parentheses keep the commas inside the braces from being read as macro argument
    // separators.
    EXPECT_EQ(parse_whole(c.boundary, c.body), (Outcome{c.events, c.error}));
  }
}

// Every cut of every body, and one byte at a time: a boundary or CRLF split
// across reads must not change anything.
TEST(MultipartParser, ChunkingDoesNotChangeTheResult) {
  for (const auto& c : body_cases()) {
    SCOPED_TRACE(c.title);
    const std::string_view body = c.body;
    // Serves as the reference here; whether it is right itself is settled by the event test on the
    // same table.
    const Outcome whole = parse_whole(c.boundary, body);
    // Both ends are included, so the first and the last cut hand over an empty chunk, which must
    // change nothing. A body of n bytes gets n + 1 cuts.
    for (std::size_t cut = 0; cut <= body.size(); ++cut) {
      ASSERT_EQ(parse_chunks(c.boundary, {body.substr(0, cut), body.substr(cut)}), whole) << "cut at " << cut;
    }
    // Single bytes spread one delimiter over many feeds, which no cut in two can do. For the empty
    // body the list stays empty and finish() alone has to give the error.
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < body.size(); ++i) bytes.push_back(body.substr(i, 1));
    EXPECT_EQ(parse_chunks(c.boundary, bytes), whole);
  }
}

TEST(MultipartParser, LargeBinaryPartSurvivesRandomChunking) {
  // Content dense in CRs, LFs and dashes puts many partial delimiters on chunk
  // edges.
  std::mt19937 random(42);
  // The suffix keeps the NUL, giving seven characters; without it the string would end before the
  // NUL and binary zeros would go untested. The characters are those of the delimiter "\r\n--Xab"
  // plus the NUL.
  const std::string alphabet = "\r\n-Xab\0"s;
  std::string content(256 * 1024, '\0');
  // The delimiter is made of these same characters, so random content could contain a complete one
  // and end the part early. The fixed seed gives the same bytes on each run; another seed,
  // alphabet or length brings that chance back.
  for (char& c : content) c = alphabet[random() % alphabet.size()];
  const std::string body = "--Xab\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\n" + content + "\r\n--Xab--\r\n";

  std::vector<std::string_view> chunks;
  for (std::size_t pos = 0; pos < body.size();) {
    // Sizes run from 1 to 97 bytes, and the minimum trims the last chunk to what remains. Each
    // chunk has at least one byte, so the loop ends.
    const std::size_t size = std::min<std::size_t>(1 + random() % 97, body.size() - pos);
    // The chunks are views into body, which has to stay unchanged until they are parsed.
    chunks.push_back(std::string_view(body).substr(pos, size));
    pos += size;
  }
  const Outcome expected{{"begin name=file", "data:" + content, "end", "form-end"}, std::nullopt};
  EXPECT_EQ(parse_whole("Xab", body), expected);
  EXPECT_EQ(parse_chunks("Xab", chunks), expected);
}

TEST(MultipartParser, BoundsHeaderBlocksAndPartCounts) {
  const MultipartLimits limits{.max_header_bytes = 64, .max_parts = 2};
  // A header block of exactly 64 bytes (blank line included) still fits.
  const std::string header = "Content-Disposition: form-data; name=\"" + std::string(21, 'n') + "\"\r\n\r\n";
  // Guards the sum behind the limit: 38 bytes up to the opening quote, 21 for the name, then the
  // closing quote and two CRLFs make 64.
  ASSERT_EQ(header.size(), 64u);
  const std::string fits = "--b\r\n" + header + "x\r\n--b--";
  EXPECT_FALSE(parse_whole("b", fits, limits).error);

  // The added X makes the block 65 bytes while the line remains a well-formed header, so its
  // length is the sole reason for refusal.
  const std::string too_long = "--b\r\nX" + header + "x\r\n--b--";
  EXPECT_EQ(parse_whole("b", too_long, limits).error, "multipart part headers exceed 64 bytes");
  // A header block that never ends is refused once the limit is reached, not
  // buffered further.
  Recorder recorder;
  MultipartParser parser("b", recorder, limits);
  // The boundary line does not count towards the limit: after it, 63 header bytes are still
  // accepted.
  EXPECT_FALSE(parser.feed("--b\r\n"));
  EXPECT_FALSE(parser.feed(std::string(63, 'h')));
  // The 64th byte fills the limit without completing the blank line, so the block can no longer
  // fit and is refused at once.
  EXPECT_EQ(parser.feed("h"), MultipartError{"multipart part headers exceed 64 bytes"});
  // The error sticks: the blank line arriving now does not revive the parser, and the same error
  // comes back.
  EXPECT_EQ(parser.feed("\r\n\r\n"), MultipartError{"multipart part headers exceed 64 bytes"});

  // These parts have no headers, so an empty line follows each boundary line at once.
  const std::string three_parts = "--b\r\n\r\n1\r\n--b\r\n\r\n2\r\n--b\r\n\r\n3\r\n--b--";
  const Outcome outcome = parse_whole("b", three_parts, limits);
  // Both allowed parts are reported in full before the refusal, and the third does not even get a
  // "begin".
  EXPECT_EQ(outcome.events, (std::vector<std::string>{"begin", "data:1", "end", "begin", "data:2", "end"}));
  EXPECT_EQ(outcome.error, "multipart body has more than 2 parts");
}

TEST(MultipartParser, RefusesUnusableBoundaries) {
  for (const std::string& boundary : {""s, std::string(71, 'b'), "a\rb"s, "a\nb"s}) {
    // The body is built from the same boundary, so a refusal can come from the boundary itself and
    // not from a mismatch with the body.
    EXPECT_EQ(parse_whole(boundary, "--" + boundary + "--").error, "unusable multipart boundary");
  }
  // 70 characters is the longest boundary accepted. The body is just the closing delimiter, so the
  // form ends without a part.
  EXPECT_EQ(parse_whole(std::string(70, 'b'), "--" + std::string(70, 'b') + "--").events,
            std::vector<std::string>{"form-end"});
}

TEST(MultipartBoundary, ReadsTheBoundaryOfFormDataOnly) {
  // nullopt means that no usable boundary was found. Type and parameter names ignore case, spaces
  // around ";" and "=" are skipped, and the first of two boundaries wins, with \" read as a plain
  // quote. Inner spaces are accepted when quoted, as in "a b:c", but a trailing one is refused, as
  // are non-ASCII bytes, an empty value, an unclosed quote and 71 characters.
  const struct {
    std::string content_type;
    std::optional<std::string> boundary;
  } cases[] = {
      {"multipart/form-data; boundary=AaB03x", "AaB03x"},
      {"Multipart/Form-Data;BOUNDARY=AaB03x", "AaB03x"},
      {"multipart/form-data; charset=utf-8; boundary=\"a b:c\"", "a b:c"},
      {"multipart/form-data; boundary=\"q\\\"x\"; boundary=second", "q\"x"},
      {"  multipart/form-data ; boundary = x ", "x"},
      {"multipart/form-data; boundary=" + std::string(70, 'z'), std::string(70, 'z')},
      {"multipart/form-data; boundary=" + std::string(71, 'z'), std::nullopt},
      {"multipart/form-data; boundary=\"trailing \"", std::nullopt},
      {"multipart/form-data; boundary=\"caf\xc3\xa9\"", std::nullopt},
      {"multipart/form-data; boundary=\"\"", std::nullopt},
      {"multipart/form-data; boundary=", std::nullopt},
      {"multipart/form-data; boundary=\"open", std::nullopt},
      {"multipart/form-data", std::nullopt},
      {"multipart/mixed; boundary=x", std::nullopt},
      {"application/json", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(multipart_boundary(c.content_type), c.boundary) << c.content_type;
  }
}

}  // namespace
}  // namespace tarnwick::storage
