// The text toolkit: UTF-8, decimal integers, percent-decoding, hex digits,
// trimming and ASCII case, each against a table of edge cases.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/ascii.hpp"
#include "host/decimal.hpp"
#include "host/hex.hpp"
#include "host/percent.hpp"
#include "host/trim.hpp"
#include "host/utf8.hpp"

namespace tarnwick {
namespace {

using namespace std::string_literals;

// sequence_length() and decode() look only at the first sequence, while is_valid() judges the
// whole text: "ab\xFF" gives length 1 and 'a' yet is invalid. Empty text also has length 0, but
// counts as valid. The valid rows sit on the edges of each length, such as U+07FF, the last code
// point in two bytes, and U+0800, the first in three.
TEST(Utf8, FirstSequenceAndValidity) {
  const struct {
    // A std::string and not a char pointer, so that the "\0"s row keeps its zero byte instead of
    // turning into the empty text.
    std::string bytes;
    std::size_t length;  // of the first sequence; 0: malformed
    char32_t code_point;
    bool valid;
  } cases[] = {
      {"a", 1, U'a', true},
      {"\0"s, 1, 0, true},
      {"\xC2\x80", 2, 0x80, true},
      {"\xDF\xBF", 2, 0x7FF, true},
      {"\xE0\xA0\x80", 3, 0x800, true},
      {"\xED\x9F\xBF", 3, 0xD7FF, true},
      {"\xEE\x80\x80", 3, 0xE000, true},
      {"\xEF\xBF\xBF", 3, 0xFFFF, true},
      {"\xF0\x90\x80\x80", 4, 0x10000, true},
      {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF, true},
      {"\xE6\xBC\xA2x", 3, 0x6F22, true},
      {"plain \u00e9\u6f22\U0001F600", 1, U'p', true},
      {"", 0, 0, true},
      {"\x80", 0, 0, false},                // a continuation byte alone
      {"\xC0\xAF", 0, 0, false},            // overlong "/"
      {"\xC1\xBF", 0, 0, false},            // overlong
      {"\xE0\x9F\xBF", 0, 0, false},        // overlong
      {"\xF0\x8F\xBF\xBF", 0, 0, false},    // overlong
      {"\xED\xA0\x80", 0, 0, false},        // surrogate
      {"\xF4\x90\x80\x80", 0, 0, false},    // above U+10FFFF
      {"\xF5\x80\x80\x80", 0, 0, false},    // above U+10FFFF
      {"\xE6\xBC", 0, 0, false},            // cut short
      {"\xE6" "a\xA2", 0, 0, false},        // interrupted
      {"ab\xFF", 1, U'a', false},           // fails later
      {"\xC3\xA9\xC3", 2, 0xE9, false},     // cut short at the end
  };
  for (const auto& c : cases) {
    // PrintToString() escapes control and malformed bytes, which would garble the failure message
    // if streamed raw.
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(utf8::sequence_length(c.bytes), c.length);
    const auto decoded = utf8::decode(c.bytes);
    ASSERT_EQ(decoded.has_value(), c.length != 0);
    if (decoded) {
      EXPECT_EQ(decoded->value, c.code_point);
      EXPECT_EQ(decoded->length, c.length);
    }
    EXPECT_EQ(utf8::is_valid(c.bytes), c.valid);
  }
}

// Every scalar value survives encoding and decoding; the encodings of
// surrogates are refused.
TEST(Utf8, EveryCodePointRoundTrips) {
  // The upper bound is included: 1,114,112 values, of which 2,048 are surrogates.
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    std::string encoded;
    // append() has to write bytes for a surrogate as well. If it left the string empty, is_valid()
    // would return true, as for the empty row above, and the surrogate check below would fail.
    utf8::append(encoded, cp);
    const bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
    const auto decoded = utf8::decode(encoded);
    // ASSERT and not EXPECT, so that a broken codec stops at the first bad value instead of
    // reporting up to a million. The cast is needed because C++20 deletes stream output of
    // char32_t to a char stream.
    ASSERT_EQ(decoded.has_value(), !surrogate) << std::hex << std::uint32_t{cp};
    ASSERT_EQ(utf8::is_valid(encoded), !surrogate) << std::hex << std::uint32_t{cp};
    if (surrogate) continue;
    ASSERT_EQ(decoded->value, cp);
    ASSERT_EQ(decoded->length, encoded.size());
  }
}

// A maximal subpart is the longest run of bytes that could still begin a valid sequence. E6 BC is
// such a run and becomes one mark, though it is two bytes long; in F4 90 80 80 the 90 cannot
// follow F4, so each of the four bytes gets its own mark. Valid text next to a fault must come
// through unchanged.
TEST(Utf8, ReplaceInvalidGivesOneReplacementPerMaximalSubpart) {
  // U+FFFD, the replacement character, in UTF-8.
  const std::string r = "\xEF\xBF\xBD";
  const struct {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"a\x80" "b", "a" + r + "b"},
      {"\xE6\xBC", r},                   // cut short at the end: one
      {"\xE6\xBCx", r + "x"},            // cut short before ASCII: one
      {"\xF1\x80\x80\xE6\xBC\xA2", r + "\xE6\xBC\xA2"},
      {"\xC0\xAF", r + r},               // C0 starts nothing
      {"\xF0\x80\x80", r + r + r},       // 80 cannot follow F0
      {"\xED\xA0\x80", r + r + r},       // nor A0 ED
      {"\xF4\x90\x80\x80", r + r + r + r},
      {"\xFF\xFE", r + r},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(utf8::replace_invalid(c.bytes), c.text);
  }
}

// One row: either `value` is set and `error` stays null, or `value` is empty and `error` holds the
// message that parse() must give.
template <typename T>
struct DecimalCase {
  const char* text;
  std::optional<T> value;
  const char* error = nullptr;
};

// T cannot be deduced from nested braces, so each call names it; it also selects the type whose
// limits are tested.
template <typename T>
void check_decimal(std::initializer_list<DecimalCase<T>> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = decimal::parse<T>(c.text);
    if (c.value) {
      // A failed ASSERT leaves only this function: the later rows of the call are skipped, but the
      // calling test goes on with its next call.
      ASSERT_TRUE(parsed.has_value()) << parsed.error();
      EXPECT_EQ(*parsed, *c.value);
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error(), c.error);
    }
  }
}

// These texts are compared with the parser's messages, so rewording one there breaks the tests
// below.
constexpr auto empty_text = "cannot parse integer from empty string";
constexpr auto invalid_digit = "invalid digit found in string";
constexpr auto too_large = "number too large to fit in target type";
constexpr auto too_small = "number too small to fit in target type";

// Digits are read from the left and the first fault decides. In the row that ends in x, the
// nineteenth 9 already passes INT64_MAX, so the x is never reached; with the x in front, the digit
// error wins. The sign chooses between too_small and too_large.
TEST(Decimal, SignedLimitsSignsAndFirstFault) {
  check_decimal<std::int64_t>({
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775807", INT64_MAX},
      {"+9223372036854775807", INT64_MAX},
      {"-9223372036854775809", {}, too_small},
      {"9223372036854775808", {}, too_large},
      {"-0", 0},
      {"0042", 42},
      {"", {}, empty_text},
      {"-", {}, invalid_digit},
      {"+", {}, invalid_digit},
      {"+-1", {}, invalid_digit},
      {" 1", {}, invalid_digit},
      {"1e3", {}, invalid_digit},
      {"99999999999999999999x", {}, too_large},  // the overflow comes first
      {"x99999999999999999999", {}, invalid_digit},
  });
  check_decimal<std::int32_t>({
      {"-2147483648", INT32_MIN},
      {"2147483647", INT32_MAX},
      {"2147483648", {}, too_large},
      {"-2147483649", {}, too_small},
  });
}

// For an unsigned type the minus is simply a bad character: "-1" is an invalid digit and not too
// small, and even "-0" fails although zero would fit. A plus sign and leading zeros are still
// accepted.
TEST(Decimal, UnsignedTakesNoMinus) {
  check_decimal<std::uint16_t>({
      {"65535", 65535},
      {"65536", {}, too_large},
      {"-1", {}, invalid_digit},
      {"-0", {}, invalid_digit},
      {"+7", 7},
      {"007", 7},
  });
  check_decimal<std::uint32_t>({{"12 ", {}, invalid_digit}, {"4294967295", 4294967295u}});
  check_decimal<std::uint64_t>({{"18446744073709551615", UINT64_MAX}, {"18446744073709551616", {}, too_large}});
}

// Under the strict rules one bad escape fails the whole text. The lenient rules keep the bad
// percent sign and go on with the very next byte: in "%%41" the first % stays and %41 is still
// decoded, giving "%A". Plus becomes a space only when the rules ask for it.
TEST(Percent, StrictAndLenientRules) {
  const percent::Rules strict{};
  const percent::Rules lenient{.keep_bad_escapes = true};
  const percent::Rules form_strict{.plus_is_space = true};
  const struct {
    std::string text;
    percent::Rules rules;
    std::optional<std::string> decoded;
  } cases[] = {
      {"%41%62%2f%2F", strict, "Ab//"},
      {"%e4%b8%AD", strict, "\xE4\xB8\xAD"},
      {"%00%ff", strict, "\0\xFF"s},
      {"a+b", strict, "a+b"},
      {"%25", strict, "%"},
      {"", strict, ""},
      {"100%", strict, std::nullopt},
      {"%4", strict, std::nullopt},
      {"%4g", strict, std::nullopt},
      {"%zz1", strict, std::nullopt},
      {"ok%2", strict, std::nullopt},
      {"a+b%zz%41", lenient, "a+b%zzA"},
      {"%%41", lenient, "%A"},
      {"100%", lenient, "100%"},
      {"a+b%20c", form_strict, "a b c"},
      {"a+%4", form_strict, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(percent::decode(c.text, c.rules), c.decoded);
  }
  // form_decode() takes no rules: it turns plus into a space and also keeps bad escapes.
  EXPECT_EQ(percent::form_decode("a+b%zz%41"), "a b%zzA");
}

TEST(Hex, DigitsBothWays) {
  // The counter is an int because an unsigned char would wrap at 255 and never end the loop. Where
  // char is signed, values from 128 up become negative, and they too must yield -1.
  for (int c = 0; c < 256; ++c) {
    int expected = -1;
    if (c >= '0' && c <= '9') expected = c - '0';
    if (c >= 'a' && c <= 'f') expected = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') expected = c - 'A' + 10;
    EXPECT_EQ(hex::digit_value(static_cast<char>(c)), expected) << c;
  }
  std::string out;
  // 0x0F must keep its leading zero, and letters come out in lower case.
  for (const unsigned char byte : {0x00, 0x0F, 0xA5, 0xFF}) hex::append_byte(out, byte);
  EXPECT_EQ(out, "000fa5ff");
}

// @ and ` differ only in bit 0x20, as do [ and {, just like a capital and its small letter. A
// comparison that merely ignored that bit would wrongly find "@[" equal to "`{".
TEST(Ascii, CaseBlindText) {
  const struct {
    std::string a;
    std::string b;
    bool equal;       // a and b equal but for case
    bool ends_with;   // a ends with b but for case
  } cases[] = {
      {"Content-Type", "content-type", true, true},
      {"CHUNKED", "chunked", true, true},
      {"application/VND.API+JSON", "+json", false, true},
      {"json", "+json", false, false},  // shorter than the suffix
      {"", "", true, true},
      {"a", "", false, true},
      {"@[`{", "`{", false, true},  // the bytes next to A-Z and a-z are no letters
      {"@[", "`{", false, false},
      {"\xC3\x89", "\xC3\xA9", false, false},  // no case outside ASCII
      {"utf-8", "UTF-8 ", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.a) + " " + testing::PrintToString(c.b));
    EXPECT_EQ(ascii::iequals(c.a, c.b), c.equal);
    // Equality is tested in both orders; a suffix test has a direction, so it runs once.
    EXPECT_EQ(ascii::iequals(c.b, c.a), c.equal);
    EXPECT_EQ(ascii::iends_with(c.a, c.b), c.ends_with);
  }
  EXPECT_EQ(ascii::lowered("ISO-8859-1 Ab@[`{Z \xC3\x89"), "iso-8859-1 ab@[`{z \xC3\x89");
  // Evaluated by the compiler, so lower() has to stay constexpr.
  static_assert(ascii::lower('Q') == 'q' && ascii::lower('q') == 'q' && ascii::lower('[') == '[');
}

// The second argument of both() and trailing() is a set of characters and not a suffix: with "\n "
// all three final characters of "connection refused\n \n" go. Trimming ends at the first character
// outside the set, which is why the \r stays when only \n is given.
TEST(Trim, AsciiSets) {
  EXPECT_EQ(trim::blanks(" \t a \t b\t "), "a \t b");
  EXPECT_EQ(trim::blanks("\n a\r"), "\n a\r");  // only spaces and tabs
  EXPECT_EQ(trim::blanks(" \t "), "");
  EXPECT_EQ(trim::blanks(""), "");
  EXPECT_EQ(trim::both("\f\r utf-8\n", " \t\n\f\r"), "utf-8");
  EXPECT_EQ(trim::trailing("connection refused\n \n", "\n "), "connection refused");
  EXPECT_EQ(trim::trailing("  kept\r\n", "\n"), "  kept\r");
  EXPECT_EQ(trim::trailing("\n\n", "\n"), "");
}

TEST(Trim, UnicodeWhiteSpace) {
  const struct {
    std::string text;
    std::string trimmed;
  } cases[] = {
      {" \t\u3000root\n", "root"},
      {"\u00a0\u0085a b\u2028\u2029\u202f\u205f\u1680\u2000\u200a", "a b"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero width space is not white space
      {" \u3000 ", ""},
      {"", ""},
      {" \xA0x", "\xA0x"},            // a stray continuation byte stops the trimming
      {"x\xC2 ", "x\xC2"},            // and so does a cut-short sequence
      {"x\u2003\x80 ", "x\u2003\x80"},
      {"\xE3\x80\x80\tlogos/\xC2\xA0\n", "logos/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(trim::unicode_white_space(c.text), c.trimmed);
  }
}

}  // namespace
}  // namespace tarnwick
