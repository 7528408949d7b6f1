#include "host/utf8.hpp"

namespace tarnwick::utf8 {

namespace {

struct Lead {
  std::size_t length;  // of the whole sequence; 0: never starts one
  unsigned char second_low = 0x80, second_high = 0xBF;
};

// The second byte's range is narrower after E0 and F0 (overlong forms), ED
// (surrogates) and F4 (past U+10FFFF); C0, C1 and F5..FF start nothing.
constexpr Lead lead_of(unsigned char byte) {
  if (byte < 0x80) return {1};
  if (byte >= 0xC2 && byte <= 0xDF) return {2};
  if (byte == 0xE0) return {3, 0xA0};
  if (byte == 0xED) return {3, 0x80, 0x9F};
  if (byte >= 0xE1 && byte <= 0xEF) return {3};
  if (byte == 0xF0) return {4, 0x90};
  if (byte >= 0xF1 && byte <= 0xF3) return {4};
  if (byte == 0xF4) return {4, 0x80, 0x8F};
  return {0};
}

// Whether the byte at `index` (1 to 3) of a sequence may follow the lead.
constexpr bool fits(const Lead& lead, std::size_t index, unsigned char byte) {
  return index == 1 ? byte >= lead.second_low && byte <= lead.second_high : byte >= 0x80 && byte <= 0xBF;
}

unsigned char byte_at(std::string_view text, std::size_t i) { return static_cast<unsigned char>(text[i]); }

}  // namespace

std::size_t sequence_length(std::string_view text) {
  if (text.empty()) return 0;
  const Lead lead = lead_of(byte_at(text, 0));
  if (lead.length == 0 || text.size() < lead.length) return 0;
  for (std::size_t i = 1; i < lead.length; ++i) {
    if (!fits(lead, i, byte_at(text, i))) return 0;
  }
  return lead.length;
}

std::optional<CodePoint> decode(std::string_view text) {
  const std::size_t length = sequence_length(text);
  if (length == 0) return std::nullopt;
  static constexpr unsigned char lead_bits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t value = byte_at(text, 0) & lead_bits[length];
  for (std::size_t i = 1; i < length; ++i) value = (value << 6) | (byte_at(text, i) & 0x3F);
  return CodePoint{value, length};
}

bool is_valid(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (byte_at(text, i) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t length = sequence_length(text.substr(i));
    if (length == 0) return false;
    i += length;
  }
  return true;
}

void append(std::string& out, char32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

std::string replace_invalid(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Lead lead = lead_of(byte_at(bytes, i));
    if (lead.length == 1) {
      out.push_back(bytes[i++]);
      continue;
    }
    // Take bytes while they may continue the sequence; whatever was taken of
    // a sequence left incomplete is replaced as one.
    std::size_t taken = 1;
    while (taken < lead.length && i + taken < bytes.size() && fits(lead, taken, byte_at(bytes, i + taken))) ++taken;
    if (lead.length != 0 && taken == lead.length) {
      out.append(bytes.substr(i, taken));
    } else {
      append(out, 0xFFFD);
    }
    i += taken;
  }
  return out;
}

}  // namespace tarnwick::utf8
