// The JSON reader, the sorted writer, the writers for small answers and the
// free-form body keys.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/json/body_keys.hpp"
#include "host/json/document.hpp"
#include "host/json/sorted.hpp"
#include "host/json/text.hpp"
#include "host/json/writer.hpp"

namespace tarnwick::json {
namespace {

// `depth` objects, each holding the next under "b" after a member "a" that
// sorts after it.
std::string nested_document(std::size_t depth) {
  // Depth 0 gives "0" and depth 2 gives {"z":1,"b":{"z":1,"b":0}}. Sorting has to move "b" ahead
  // of "z" at each level, so a moved member holds another moved member all the way down.
  std::string out;
  for (std::size_t i = 0; i < depth; ++i) out += R"({"z":1,"b":)";
  out += "0";
  for (std::size_t i = 0; i < depth; ++i) out += "}";
  return out;
}

struct Rewrite {
  std::string input;
  std::string expected;
};

TEST(SortedJson, SortsKeysAtEveryDepthAndDropsWhitespace) {
  // The expected texts are spelled out by hand, so these cases do not depend on reference_sorted
  // or on the indexed sorter being right.
  const std::vector<Rewrite> cases = {
      {R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
      // jsonb's own order: shorter keys first.
      {R"({"id": 1, "name": "n", "appName": "n", "platform": "ios"})",
       R"({"appName":"n","id":1,"name":"n","platform":"ios"})"},
      {R"({"z":{"y":[{"d":1,"c":{"f":2,"e":3}}],"x":0},"a":[]})",
       R"({"a":[],"z":{"x":0,"y":[{"c":{"e":3,"f":2},"d":1}]}})"},
      {R"([{"b":1,"a":2},{"a":1,"b":2}])", R"([{"a":2,"b":1},{"a":1,"b":2}])"},
      // A sorted object inside an unsorted one, and the reverse.
      {R"({"b":{"a":1,"b":2},"a":{"b":1,"a":2}})", R"({"a":{"a":2,"b":1},"b":{"a":1,"b":2}})"},
      // Ascending byte order: upper case, '_', lower case, then non-ASCII; a prefix first.
      {R"({"é":1,"a":2,"_":3,"B":4,"ab":5,"":6})", R"({"":6,"B":4,"_":3,"a":2,"ab":5,"é":1})"},
      // Escaped keys sort by what they decode to and keep their spelling.
      {R"({"\u0062":1,"a":2})", R"({"a":2,"\u0062":1})"},
      {R"({"b":1,"\u0061":2})", R"({"\u0061":2,"b":1})"},
      // Equal keys keep their relative order.
      {R"({"b":1,"a":0,"b":2,"a":3})", R"({"a":0,"a":3,"b":1,"b":2})"},
      {" \n[ 1 ,\t2 ]\r\n", "[1,2]"},
      {"{ }", "{}"},
      {"[ ]", "[]"},
      {R"({"a" : [ { } , [ ] ]})", R"({"a":[{},[]]})"},
      {R"(["x",{"a":1}])", R"(["x",{"a":1}])"},
      {" null ", "null"},
      {"true", "true"},
  };
  for (const Rewrite& c : cases) {
    // ASSERT leaves the test before the result is dereferenced, and the streamed error() is
    // evaluated only when the assertion fails, which is when there is an error to read.
    const auto sorted = sorted_json(c.input);
    ASSERT_TRUE(sorted.has_value()) << c.input << ": " << sorted.error();
    EXPECT_EQ(*sorted, c.expected) << c.input;
  }
}

TEST(SortedJson, KeepsNumberAndStringTextExactly) {
  // These values would change if they were converted and printed again: 12345678901234567890 does
  // not fit a signed 64-bit integer, 1e400 overflows a double, and 1.0 or 3.10 could lose a zero.
  // Strings mix raw and escaped spellings of the same characters for the same reason, so the
  // sorter has to copy the source text.
  const std::vector<std::string> unchanged = {
      "[1.0,12345678901234567890,-0,1E+2,0.1e-7,-12.50e010,1e400]",
      R"(["\u00e9\n\/é😀\ud83d\ude00","tab\there","\"quoted\"","back\\slash"])",
      R"({"big":123456789012345678901234567890,"float":3.10,"text":"\u0000"})",
  };
  for (const std::string& text : unchanged) {
    const auto sorted = sorted_json(text);
    ASSERT_TRUE(sorted.has_value()) << text << ": " << sorted.error();
    EXPECT_EQ(*sorted, text);
  }
}

TEST(SortedJson, RejectsWhatIsNotJson) {
  // The column is that of the closing brace, the eighth character, and not of the comma before it.
  EXPECT_EQ(sorted_json("{\"a\":1,}").error(), "trailing comma at line 1 column 8");
  EXPECT_EQ(sorted_json("").error(), "EOF while parsing a value at line 1 column 0");
  // Appending leaves what was there untouched.
  std::string out = "[1,";
  // The text breaks after the complete member "b":1, so a writer that appended as it read would
  // already have put something into out. The error must also match the plain call, which means
  // positions count from the start of the new text and not from the start of out.
  EXPECT_EQ(append_sorted_json(out, "{\"b\":1,\"a\":[}").error(), sorted_json("{\"b\":1,\"a\":[}").error());
  EXPECT_EQ(out, "[1,");
}

// A plainly recursive sorter over the reader's views, to check the writer's
// iterative walk and its copy-through shortcuts against.
void reference_sorted(std::string& out, const View& value) {
  if (value.is_array()) {
    out.push_back('[');
    bool first = true;
    // Array elements keep their order; the recursion is there for objects further down.
    for (const View element : value.elements()) {
      if (!first) out.push_back(',');
      first = false;
      reference_sorted(out, element);
    }
    out.push_back(']');
  } else if (value.is_object()) {
    std::vector<Member> members;
    for (const Member member : value.members()) members.push_back(member);
    std::stable_sort(members.begin(), members.end(),
                     [](const Member& a, const Member& b) { return a.key.string_value() < b.key.string_value(); });
    out.push_back('{');
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i > 0) out.push_back(',');
      // The raw spelling goes out although the decoded one chose the position, so an escaped key
      // stays escaped.
      out.append(members[i].key.raw());
      out.push_back(':');
      reference_sorted(out, members[i].value);
    }
    out.push_back('}');
  } else {
    // Scalars are copied as written, which keeps number text such as 1.0 or 1E+2 intact.
    out.append(value.raw());
  }
}

// Builds valid JSON by recursive descent, appending to one string. All choices come from a single
// engine, so the seed and the order of calls fix the sequence of documents; adding or removing a
// draw changes all the documents after it. The distribution's algorithm is left to the standard
// library, so another library may produce other documents from the same seed.
class RandomDocument {
 public:
  explicit RandomDocument(unsigned seed) : random_(seed) {}

  std::string make() {
    std::string out;
    value(out, 0);
    return out;
  }

 private:
  // Both ends of the distribution are inclusive, so the result lies in 0 to n - 1 and n must be at
  // least 1.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }

  void space(std::string& out) {
    // Three of the six entries are empty, so about half the calls add no whitespace. The count
    // passed to pick has to follow the length of this table.
    static const char* spaces[] = {"", "", "", " ", "\n  ", "\t"};
    out += spaces[pick(6)];
  }

  void value(std::string& out, int depth) {
    // The pick(8) and pick(13) below repeat the lengths of these two tables and must change with
    // them.
    static const char* scalars[] = {"0", "-1.50", "1e3", "12345678901234567890", "true", "null", R"("s")",
                                    R"("\u00e9\"")"};
    static const char* keys[] = {R"("id")",       R"("name")",          R"("appName")",       R"("a")",
                                 R"("B")",        R"("\u0061")",        R"("é")",             R"("screens")",
                                 R"("id")",       R"("metadataHeight")", R"("metadataWidth")", R"("metadata")",
                                 R"("metadat\u0061")"};
    // Kinds 0 and 1 are scalars, 2 is an array and 3 an object, so half the picks end a branch.
    // From depth 5 on a scalar is forced, which bounds the recursion to five containers inside one
    // another.
    const int kind = depth >= 5 ? 0 : pick(4);
    if (kind < 2) {
      out += scalars[pick(8)];
    } else if (kind == 2) {
      out += '[';
      // Zero to three elements; zero gives "[]" with nothing inside.
      const int n = pick(4);
      for (int i = 0; i < n; ++i) {
        if (i > 0) out += ',';
        space(out);
        value(out, depth + 1);
        space(out);
      }
      out += ']';
    } else {
      out += '{';
      // Zero to five members drawn from a small key table, so repeated keys within one object are
      // common and stability gets tested.
      const int n = pick(6);
      for (int i = 0; i < n; ++i) {
        if (i > 0) out += ',';
        space(out);
        out += keys[pick(13)];
        space(out);
        out += ':';
        value(out, depth + 1);
      }
      out += '}';
    }
  }

  std::mt19937 random_;
};

TEST(SortedJson, AgreesWithAPlainRecursiveSorterAndIsIdempotent) {
  // The fixed seed repeats the same documents on each run, so a failure can be reproduced.
  RandomDocument generator(20240611);
  for (int i = 0; i < 2000; ++i) {
    const std::string text = generator.make();
    const auto document = Document::parse(text);
    ASSERT_TRUE(document.has_value()) << text << ": " << document.error();
    // The expected text comes from the parsed document through the plain sorter, and the other
    // ways of sorting are then held against it.
    std::string expected;
    reference_sorted(expected, document->root());

    const auto sorted = sorted_json(text);
    ASSERT_TRUE(sorted.has_value()) << text;
    ASSERT_EQ(*sorted, expected) << text;
    // Sorting text that is already sorted must change nothing; with tied keys this also shows that
    // their order survives a second pass.
    EXPECT_EQ(sorted_json(*sorted).value(), *sorted) << text;
    EXPECT_EQ(detail::sorted_from_index(text).value(), expected) << text;

    // The leading "x" shows that both append functions add after existing content and neither
    // clear nor reorder it.
    std::string appended = "x";
    append_sorted(appended, document->root());
    EXPECT_EQ(appended, "x" + expected);
    std::string appended_text = "x";
    ASSERT_TRUE(append_sorted_json(appended_text, text).has_value()) << text;
    EXPECT_EQ(appended_text, "x" + expected);
  }
}

TEST(SortedJson, SortsLargeObjectsStably) {
  // Wide objects take another sorting path than the usual small ones.
  std::string text = "{";
  // One hundred members share forty keys. Counting down, "k0" is met with 80, then 40, then 0, and
  // "k1" with 81, 41 and 1, so the values show whether ties kept their order.
  for (int i = 99; i >= 0; --i) {
    if (i != 99) text += ',';
    text += "\"k" + std::to_string(i % 40) + "\":" + std::to_string(i);
  }
  text += "}";
  const auto document = Document::parse(text);
  ASSERT_TRUE(document.has_value());
  std::string expected;
  reference_sorted(expected, document->root());
  EXPECT_EQ(sorted_json(text).value(), expected);
  // A literal check on the reference itself: without it, a mistake shared by both sorters would go
  // unnoticed. "k0" appears as 80, 40, 0, the order of the input and not of the values.
  EXPECT_TRUE(expected.starts_with(R"({"k0":80,"k0":40,"k0":0,"k1":81,)")) << expected;
}

// The one-pass sorter against the one that indexes first, on inputs that
// take its less common paths: keys alike in their first eight bytes (they
// are compared by those first), escaped keys (compared decoded), ties,
// members that move while holding moved members, wide objects, text that
// is already in order, the database's own spacing.
TEST(SortedJson, OnePassAgreesWithTheIndexedSorter) {
  // Sixty distinct keys, each zero to six letters k followed by a falling number: "59", "k58",
  // "kk57" and so on up to "kkkkkk53", then "52" again without letters. Key lengths and shared
  // prefixes vary, and the input is far from sorted.
  std::string wide = "{";
  for (int i = 0; i < 60; ++i) {
    wide += (i ? ",\"" : "\"") + std::string(i % 7, 'k') + std::to_string(59 - i) + "\":" + std::to_string(i);
  }
  wide += "}";
  const std::vector<std::string> cases = {
      R"({"metadataWidth":1,"metadataHeight":2,"metadata":3,"metadat":4,"metadataH":5})",
      R"({"abcdefgh":1,"abcdefghi":2,"abcdefg":3,"abcdefgh":4,"abcdefgha":5})",
      R"({"abcdefgh\u0069":1,"abcdefghh":2,"abcdefghi":3,"abcdefgh":4})",
      R"({"b":1,"\u0061":2,"a":3,"\u0061":4,"\"":5,"\\":6,"\/":7,"/":8})",
      // NUL decodes below everything; "\u0000" against "" and "a\u0000" against "a".
      R"({"a\u0000":1,"a":2,"":3,"\u0000":4,"\u0000\u0000":5})",
      // Unsigned bytes: non-ASCII after ASCII, in the prefix and past it.
      R"({"é":1,"z":2,"\u00e9":3,"~":4,"😀":5,"\ud83d\ude00":6,"abcdefghé":7,"abcdefghz":8})",
      R"({"abcdefghz":1,"abcdefghé":2,"\ud83d\ude00":3,"😀":4,"~":5,"\u00e9":6,"z":7,"é":8})",
      R"({"z":{"y":{"x":{"w":1,"v":[{"u":2,"t":3}]},"b":[]},"a":"\"}"},"a":["{\"b\":1,\"a\":2}"]})",
      R"([{"b":[{"d":1,"c":2},{"f":3,"e":4}],"a":0},{"b":1,"a":{"d":{},"c":[]}}])",
      R"({"n":[0,-0,1.0,-1.5e+10,1E-2,12345678901234567890123],"m":[true,false,null],"l":"\u0000\b\f\n\r\t"})",
      // Already sorted and compact: copied as it is.
      R"({"a":[1,{"b":2,"c":"x"}],"b":{"":null,"a":true},"c":"é"})",
      // The database's spacing: "key" : value, ", " and newlines in aggregates.
      "{\"b\" : [{\"y\" : 1, \"x\" : 2}, \n {\"x\" : 3}], \"a\" : {\"id\": 1, \"appName\": \"n\"}}",
      "\r\n\t [ ] \t\r\n",
      "\"\"",
      "0",
      wide,
      nested_document(max_depth),
  };
  for (const std::string& text : cases) {
    const auto indexed = detail::sorted_from_index(text);
    ASSERT_TRUE(indexed.has_value()) << text << ": " << indexed.error();
    const auto one_pass = detail::sorted_in_one_pass(text);
    ASSERT_TRUE(one_pass.has_value()) << text;
    // Agreement between the two sorters is checked first, then the plain reference is compared as
    // well, which catches an error that both of them make.
    EXPECT_EQ(*one_pass, *indexed) << text;
    const auto document = Document::parse(text);
    std::string expected;
    reference_sorted(expected, document->root());
    EXPECT_EQ(*one_pass, expected) << text;
  }
}

// Damaged documents: the one-pass sorter takes exactly the texts the reader
// takes (for the others sorted_json gives the reader's description), and
// sorts the ones it takes the same way.
TEST(SortedJson, OnePassAcceptsExactlyWhatTheReaderAccepts) {
  // Documents and damage use separate engines, so changing how the damage is drawn does not change
  // which documents are generated.
  RandomDocument generator(7);
  std::mt19937 random(11);
  // Mostly characters that mean something in JSON, such as brackets, quotes, the backslash and
  // parts of numbers, so that a change often lands near the border between valid and invalid.
  const std::string bytes = "{}[],:\" \\/u0aDe9.-+E1tfnl\x01\x7f\xc3\xa9\x80\xed\xf0";
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text = generator.make();
    // Zero to three changes. About a quarter of the documents, some 5000 of 20000, stay whole and
    // have to be accepted.
    const int damage = std::uniform_int_distribution<int>(0, 3)(random);
    for (int d = 0; d < damage; ++d) {
      // The position may equal text.size(), so that an insertion can also append. It stays valid
      // when earlier erasures have emptied the text, since the range is then 0 to 0.
      const std::size_t at = std::uniform_int_distribution<std::size_t>(0, text.size())(random);
      const char byte = bytes[std::uniform_int_distribution<std::size_t>(0, bytes.size() - 1)(random)];
      switch (std::uniform_int_distribution<int>(0, 2)(random)) {
        case 0: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), byte); break;
        case 1: if (at < text.size()) text.erase(at, 1); break;
        // The bound check is required here: storing a byte other than NUL at text[text.size()] is
        // undefined. A draw at the end simply leaves the text as it is.
        default: if (at < text.size()) text[at] = byte; break;
      }
    }
    const auto indexed = detail::sorted_from_index(text);
    const auto one_pass = detail::sorted_in_one_pass(text);
    // Acceptance is compared before the contents, because the results may be dereferenced only
    // when both have a value.
    ASSERT_EQ(one_pass.has_value(), indexed.has_value()) << text;
    if (!indexed) {
      EXPECT_EQ(sorted_json(text).error(), indexed.error()) << text;
      continue;
    }
    ++accepted;
    EXPECT_EQ(*one_pass, *indexed) << text;
  }
  // Both kinds were seen plenty.
  EXPECT_GT(accepted, 2000);
  EXPECT_LT(accepted, 18000);
}

struct Malformed {
  std::string input;
  std::string description;
};

TEST(JsonReader, DescribesMalformedInput) {
  const std::vector<Malformed> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {"[}", "expected value at line 1 column 2"},
      {"{\n  \"a\": }", "expected value at line 2 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {R"({"a":1,2})", "key must be a string at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"01", "trailing characters at line 1 column 2"},
      {"[01]", "expected `,` or `]` at line 1 column 3"},
      {"1.", "invalid number at line 1 column 2"},
      {"1.e3", "invalid number at line 1 column 3"},
      {"1e", "invalid number at line 1 column 2"},
      {"1e+", "invalid number at line 1 column 3"},
      {"-", "invalid number at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"+1", "expected value at line 1 column 1"},
      {".5", "expected value at line 1 column 1"},
      {"NaN", "expected value at line 1 column 1"},
      {"'a'", "expected value at line 1 column 1"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"True", "expected value at line 1 column 1"},
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\u12g4")", "invalid escape at line 1 column 6"},
      {R"("\u12)", "EOF while parsing a string at line 1 column 5"},
      {R"("\ud800")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\ud800\n")", "unexpected end of hex escape at line 1 column 9"},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 4"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 10"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xc0\x80\"", "invalid unicode code point at line 1 column 2"},        // overlong
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},    // encoded surrogate
      {"\"\xf4\x90\x80\x80\"", "invalid unicode code point at line 1 column 2"},// past U+10FFFF
      {"\"a\xe2\x82\"", "invalid unicode code point at line 1 column 3"},       // cut short
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},                  // byte order mark
  };
  for (const Malformed& c : cases) {
    // Each text goes through parse, check, the one-pass sorter and sorted_json, so that no entry
    // point is more lenient than another or words the error differently.
    const auto document = Document::parse(c.input);
    ASSERT_FALSE(document.has_value()) << c.input;
    EXPECT_EQ(document.error(), c.description) << c.input;
    // Checking without an index gives the same answer.
    const auto checked = Document::check(c.input);
    ASSERT_FALSE(checked.has_value()) << c.input;
    EXPECT_EQ(checked.error(), c.description) << c.input;
    // The sorter rejects it in one pass, then describes it as the reader does.
    EXPECT_FALSE(detail::sorted_in_one_pass(c.input).has_value()) << c.input;
    EXPECT_EQ(sorted_json(c.input).error(), c.description) << c.input;
  }
}

TEST(JsonReader, AcceptsValidUnicode) {
  const auto document = Document::parse("\"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\\ud83d\\ude00\\u00e9\\/\"");
  ASSERT_TRUE(document.has_value()) << document.error();
  EXPECT_EQ(document->root().string_value(), "é中😀😀é/");
}

// Repeats open, then a single 0, then repeats close; depth 2 with brackets gives "[[0]]". Separate
// open and close texts let the same helper build both an unsorted document and its sorted form.
std::string nested(std::size_t depth, std::string_view open, std::string_view close) {
  std::string out;
  for (std::size_t i = 0; i < depth; ++i) out += open;
  out += "0";
  for (std::size_t i = 0; i < depth; ++i) out += close;
  return out;
}

TEST(JsonReader, BoundsNestingDepth) {
  // The limit is inclusive: max_depth levels pass and one more fails. As each bracket is one
  // character, the refused one sits at column max_depth + 1.
  EXPECT_TRUE(Document::parse(nested(max_depth, "[", "]")).has_value());
  EXPECT_EQ(Document::parse(nested(max_depth + 1, "[", "]")).error(),
            "recursion limit exceeded at line 1 column " + std::to_string(max_depth + 1));
  EXPECT_EQ(sorted_json(nested(max_depth + 1, "[", "]")).error(),
            "recursion limit exceeded at line 1 column " + std::to_string(max_depth + 1));
  // A bomb far deeper than any call stack would survive, unterminated.
  EXPECT_EQ(Document::parse(std::string(1'000'000, '[')).error(),
            "recursion limit exceeded at line 1 column " + std::to_string(max_depth + 1));
  EXPECT_FALSE(Document::parse(nested(500'000, R"({"b":1,"a":)", "}")).has_value());

  // The deepest accepted document sorts at every level.
  const auto sorted = sorted_json(nested(max_depth, R"({"b":1,"a":)", "}"));
  ASSERT_TRUE(sorted.has_value());
  // One level turns {"b":1,"a":0} into {"a":0,"b":1}. The nested value thus moves to the front,
  // and the "b" members end up in the closing part of each level.
  EXPECT_EQ(*sorted, nested(max_depth, R"({"a":)", R"(,"b":1})"));
}

TEST(JsonReader, ViewsReadValues) {
  const auto document =
      Document::parse(R"({"list":[1, "two", null, true, false, {"x":[]}], "name":"a", "n\u0061me":"b\tc"})");
  ASSERT_TRUE(document.has_value());
  const View root = document->root();
  ASSERT_TRUE(root.is_object());

  const auto list = root.find("list");
  ASSERT_TRUE(list && list->is_array());
  std::vector<Kind> kinds;
  for (const View element : list->elements()) kinds.push_back(element.kind());
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::number, Kind::string, Kind::null, Kind::boolean, Kind::boolean,
                                      Kind::object}));
  // raw() returns the span as it stood in the source, with the spaces after the commas.
  EXPECT_EQ(list->raw(), R"([1, "two", null, true, false, {"x":[]}])");

  // The last of two equal keys wins, escaped spelling included.
  EXPECT_EQ(root.find("name")->string_value(), "b\tc");
  EXPECT_EQ(root.find("name")->raw(), R"("b\tc")");
  EXPECT_FALSE(root.find("missing").has_value());
  EXPECT_FALSE(list->find("list").has_value());  // arrays have no keys

  std::vector<std::string> keys;
  for (const Member member : root.members()) keys.push_back(member.key.string_value());
  // Iteration shows both members whose key decodes to "name", in document order, whereas find
  // settles on one of them.
  EXPECT_EQ(keys, (std::vector<std::string>{"list", "name", "name"}));
}

TEST(JsonText, QuotesForJson) {
  EXPECT_EQ(quote(""), R"("")");
  // The slash is left alone; JSON allows escaping it but does not require it.
  EXPECT_EQ(quote("a\"b\\c/d"), R"("a\"b\\c/d")");
  EXPECT_EQ(quote("\b\f\n\r\t\x01\x1f\x7f"), "\"\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\"");
  EXPECT_EQ(quote("数据库错误 é 😀"), "\"数据库错误 é 😀\"");
  // Invalid bytes become U+FFFD, written here as EF BF BD: one for the lone 0xff, and two for the
  // cut-short pair 0xe4 0xb8, one per byte. The literals are split before "b" because a hex escape
  // would otherwise take it as another digit.
  EXPECT_EQ(quote("a\xff" "b\xe4\xb8"), "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD\"");
  // Whatever goes in, the result reads back as the same text (or its repair).
  for (const std::string& text : {std::string("x\0y", 3), std::string("\"\\\u2028")}) {
    EXPECT_EQ(Document::parse(quote(text))->root().string_value(), text);
  }
}

TEST(JsonWriter, ObjectComesOutSorted) {
  ObjectWriter writer;
  // Members are added out of order on purpose, and finish() has to order them by bytes, so "Zed"
  // comes before the lower-case keys. The text given to raw goes in unquoted and must already be
  // JSON.
  writer.integer("userId", -1)
      .string("accessToken", "t\"")
      .boolean("ok", true)
      .null("Zed")
      .raw("list", R"([{"a":1}])")
      .integer("expiresTime", 1700000000000);
  const std::string out = writer.finish();
  EXPECT_EQ(out,
            R"({"Zed":null,"accessToken":"t\"","expiresTime":1700000000000,"list":[{"a":1}],"ok":true,"userId":-1})");
  // The writer and the sorter have to share one order, so sorting the writer's output again
  // changes nothing.
  EXPECT_EQ(sorted_json(out).value(), out);
  EXPECT_EQ(ObjectWriter().finish(), "{}");

  const std::vector<std::string> items = {"1", R"({"a":2})"};
  EXPECT_EQ(array(items), R"([1,{"a":2}])");
  EXPECT_EQ(array({}), "[]");
}

Document parse_body(const std::string& text) {
  auto document = Document::parse(text);
  // EXPECT is used because the ASSERT macros return without a value and do not compile in a
  // function that returns one. The text must be valid JSON, as the document is moved out right
  // after this check.
  EXPECT_TRUE(document.has_value()) << text;
  return std::move(*document);
}

// An empty expected value means the key is treated as if it held no integer.
struct IntegerCase {
  std::string value;
  std::optional<std::int64_t> expected;
};

TEST(BodyKeys, IntegerKeyTakesOnlyIntegralNumbersInRange) {
  // The spelling decides, not the value: 3.0 and 1e3 are whole numbers but are refused for their
  // fraction or exponent. One step past either end of the 64-bit range gives nothing instead of
  // wrapping or clamping.
  const std::vector<IntegerCase> cases = {
      {"5", 5},
      {"-0", 0},
      {"0", 0},
      {"-17", -17},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"12345678901234567890", std::nullopt},
      {"3.0", std::nullopt},
      {"1e3", std::nullopt},
      {"1E3", std::nullopt},
      {"\"5\"", std::nullopt},
      {"null", std::nullopt},
      {"true", std::nullopt},
      {"[5]", std::nullopt},
      {R"({"id":5})", std::nullopt},
  };
  for (const IntegerCase& c : cases) {
    const Document body = parse_body(R"({"id":)" + c.value + "}");
    EXPECT_EQ(integer_key(body, "id"), c.expected) << c.value;
  }
}

TEST(BodyKeys, TextAndJsonKeysByKind) {
  const Document body = parse_body(
      R"({"name":"a\nb","empty":"","num":5,"nil":null,"flag":false,"doc":[1, {"b":2,"a":1.0}],"obj":{}})");
  EXPECT_EQ(text_key(body, "name"), "a\nb");
  EXPECT_EQ(text_key(body, "empty"), "");
  // A value of the wrong kind and a missing key look the same to the caller; an empty string,
  // checked above, still counts as text.
  for (const char* not_text : {"num", "nil", "flag", "doc", "obj", "missing"}) {
    EXPECT_EQ(text_key(body, not_text), std::nullopt) << not_text;
  }
  // JSON keys take any value unchanged, null included.
  EXPECT_EQ(json_key(body, "nil"), "null");
  EXPECT_EQ(json_key(body, "doc"), R"([1, {"b":2,"a":1.0}])");
  EXPECT_EQ(json_key(body, "name"), R"("a\nb")");
  EXPECT_EQ(json_key(body, "num"), "5");
  // Absence differs from an explicit null, which comes back as the text "null".
  EXPECT_EQ(json_key(body, "missing"), std::nullopt);
}

TEST(BodyKeys, LastDuplicateWinsAndNonObjectsHaveNoKeys) {
  const Document body = parse_body(R"({"id":1,"id":2,"name":"a","name":5,"n\u0061me2":"x"})");
  // The last duplicate is chosen first and its kind is checked afterwards, so an earlier value of
  // the right kind is not used in its place.
  EXPECT_EQ(integer_key(body, "id"), 2);
  EXPECT_EQ(text_key(body, "name"), std::nullopt);  // the last value is a number
  EXPECT_EQ(text_key(body, "name2"), "x");

  // The array case holds an object that does have "id", which shows that the lookup stays at the
  // top level and does not descend.
  for (const char* text : {R"([{"id":1}])", R"("id")", "null", "7"}) {
    const Document other = parse_body(text);
    EXPECT_EQ(integer_key(other, "id"), std::nullopt) << text;
    EXPECT_EQ(text_key(other, "id"), std::nullopt) << text;
    EXPECT_EQ(json_key(other, "id"), std::nullopt) << text;
  }
}

TEST(BodyKeys, NarrowColumnsTakeTheLowBits) {
  // As static assertions these run at compile time, so low32 and low16 must stay constexpr. Bits
  // above the target width are dropped and the rest is read as a signed number: 70000 - 65536 =
  // 4464, while 32768 has just the sign bit of 16 set and becomes -32768.
  static_assert(low32((std::int64_t{1} << 32) + 1) == 1);
  static_assert(low32(std::int64_t{1} << 31) == std::numeric_limits<std::int32_t>::min());
  static_assert(low32(-1) == -1);
  static_assert(low32(std::numeric_limits<std::int64_t>::min()) == 0);
  static_assert(low16(65537) == 1);
  static_assert(low16(32768) == -32768);
  static_assert(low16(-1) == -1);
  static_assert(low16(70000) == 4464);
  const Document body = parse_body(R"({"status":65537,"orders":2147483648})");
  // Both numbers fit 64 bits, so integer_key accepts them and the narrowing happens afterwards:
  // 65537 keeps its low 16 bits, 1, and 2147483648 becomes the smallest 32-bit value.
  EXPECT_EQ(low16(integer_key(body, "status").value()), 1);
  EXPECT_EQ(low32(integer_key(body, "orders").value()), std::numeric_limits<std::int32_t>::min());
}

}  // namespace
}  // namespace tarnwick::json
