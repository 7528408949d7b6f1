#include "storage/part_text.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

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
  std::string_view text = *label;
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' ||
                           text.front() == '\f' || text.front() == '\r'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\f' ||
                           text.back() == '\r'))
    text.remove_suffix(1);
  const std::string lower = ascii_lower(text);
  const auto listed = [&](const auto& labels) { return std::ranges::find(labels, lower) != std::end(labels); };
  if (listed(windows1252_labels)) return Charset::windows1252;
  if (listed(utf16le_labels)) return Charset::utf16le;
  if (listed(utf16be_labels)) return Charset::utf16be;
  return Charset::utf8;
}

void append_code_point(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

constexpr std::uint32_t replacement = 0xFFFD;

std::string decode_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      out += static_cast<char>(lead);
      ++i;
      continue;
    }
    // Continuation bytes needed, and the range allowed for the first one
    // (narrower after E0, ED, F0 and F4: no overlong forms, surrogates or
    // values past U+10FFFF).
    std::size_t needed = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      needed = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      needed = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      needed = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    std::size_t taken = 1;
    while (taken <= needed && i + taken < bytes.size()) {
      const auto next = static_cast<unsigned char>(bytes[i + taken]);
      if (next < low || next > high) break;
      low = 0x80;
      high = 0xBF;
      ++taken;
    }
    if (needed > 0 && taken == needed + 1) {
      out.append(bytes.substr(i, taken));
    } else {
      append_code_point(out, replacement);
    }
    i += taken;
  }
  return out;
}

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
    append_code_point(out, byte >= 0x80 && byte <= 0x9F ? high_controls[byte - 0x80] : byte);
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
  while (i + 1 < bytes.size()) {
    const std::uint32_t unit = unit_at(i);
    i += 2;
    if (unit < 0xD800 || unit > 0xDFFF) {
      append_code_point(out, unit);
    } else if (unit <= 0xDBFF && i + 1 < bytes.size() && unit_at(i) >= 0xDC00 && unit_at(i) <= 0xDFFF) {
      append_code_point(out, 0x10000 + ((unit - 0xD800) << 10) + (unit_at(i) - 0xDC00));
      i += 2;
    } else {
      append_code_point(out, replacement);
    }
  }
  if (i < bytes.size()) append_code_point(out, replacement);  // an odd byte at the end
  return out;
}

}  // namespace

std::string decode_part_text(std::string_view bytes, const std::optional<std::string>& charset) {
  Charset chosen = charset_of(charset);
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
  return decode_utf8(bytes);
}

}  // namespace tarnwick::storage
