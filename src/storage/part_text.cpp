/*
 * Converts the bytes of a form field to UTF-8. decode_part_text gets a charset from the label,
 * lets a byte-order mark overrule it, and hands the remaining bytes to one decoder. Both local
 * decoders build their output one code point at a time through utf8::append, while UTF-8 input
 * only has its invalid sequences replaced.
 */
#include "storage/part_text.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "host/ascii.hpp"
#include "host/trim.hpp"
#include "host/utf8.hpp"
#include "storage/header_params.hpp"

namespace tarnwick::storage {

namespace {

enum class Charset { utf8, windows1252, utf16le, utf16be };

constexpr std::string_view windows1252_labels[] = {
    "ansi_x3.4-1968", "ascii",    "cp1252", "cp819",      "csisolatin1", "ibm819",   "iso-8859-1", "iso-ir-100",
    "iso8859-1",      "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1", "us-ascii", "windows-1252",
    "x-cp1252",
};
constexpr std::string_view utf16le_labels[] = {
    "csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le",
};
constexpr std::string_view utf16be_labels[] = {"unicodefffe", "utf-16be"};

Charset charset_of(const std::optional<std::string>& label) {
  if (!label) return Charset::utf8;
  // The label tables hold lower-case text, so trimming and lowering must come before the lookup.
  const std::string lower = ascii::lowered(trim::both(*label, " \t\n\f\r"));
  const auto listed = [&](const auto& labels) { return std::ranges::find(labels, lower) != std::end(labels); };
  if (listed(windows1252_labels)) return Charset::windows1252;
  if (listed(utf16le_labels)) return Charset::utf16le;
  if (listed(utf16be_labels)) return Charset::utf16be;
  return Charset::utf8;
}

constexpr char32_t replacement = 0xFFFD;

std::string decode_windows1252(std::string_view bytes) {
  static constexpr std::array<std::uint16_t, 32> high_controls = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
  };
  std::string out;
  out.reserve(bytes.size());
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    // Only 0x80 to 0x9F differ from ISO-8859-1. Byte 0x80 reads entry 0 and gives U+20AC; 0xE9
    // passes through as U+00E9.
    utf8::append(out, byte >= 0x80 && byte <= 0x9F ? high_controls[byte - 0x80] : byte);
  }
  return out;
}

std::string decode_utf16(std::string_view bytes, bool little_endian) {
  std::string out;
  out.reserve(bytes.size());
  const auto unit_at = [&](std::size_t at) -> std::uint32_t {
    const auto a = static_cast<unsigned char>(bytes[at]);
    const auto b = static_cast<unsigned char>(bytes[at + 1]);
    return little_endian ? (a | (b << 8)) : ((a << 8) | b);
  };
  std::size_t i = 0;
  // Needs two bytes for a unit, which leaves at most one byte over after the loop.
  while (i + 1 < bytes.size()) {
    const std::uint32_t unit = unit_at(i);
    i += 2;
    if (unit < 0xD800 || unit > 0xDFFF) {
      utf8::append(out, unit);
    } else if (unit <= 0xDBFF && i + 1 < bytes.size() && unit_at(i) >= 0xDC00 && unit_at(i) <= 0xDFFF) {
      // Each half of the pair carries ten bits. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
      // U+1F600.
      utf8::append(out, 0x10000 + ((unit - 0xD800) << 10) + (unit_at(i) - 0xDC00));
      i += 2;
    } else {
      // An unpaired surrogate uses up only its own two bytes, so the unit after it is still
      // decoded by itself.
      utf8::append(out, replacement);
    }
  }
  if (i < bytes.size()) utf8::append(out, replacement);  // an odd byte at the end
  return out;
}

}  // namespace

std::string decode_part_text(std::string_view bytes, const std::optional<std::string>& charset) {
  Charset chosen = charset_of(charset);
  // The mark is removed here because the decoders would otherwise emit it as U+FEFF at the start
  // of the text.
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    chosen = Charset::utf8;
    bytes.remove_prefix(3);
  } else if (bytes.starts_with("\xFF\xFE")) {
    chosen = Charset::utf16le;
    bytes.remove_prefix(2);
  } else if (bytes.starts_with("\xFE\xFF")) {
    chosen = Charset::utf16be;
    bytes.remove_prefix(2);
  }
  switch (chosen) {
    case Charset::windows1252: return decode_windows1252(bytes);
    case Charset::utf16le: return decode_utf16(bytes, true);
    case Charset::utf16be: return decode_utf16(bytes, false);
    case Charset::utf8: break;
  }
  return utf8::replace_invalid(bytes);
}

}  // namespace tarnwick::storage
