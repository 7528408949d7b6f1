/*
 * Writes text as JSON string literals by alternating two steps: it copies the longest run of plain
 * ASCII, then handles the one byte or UTF-8 sequence that stopped the run. The variant that
 * returns a string wraps the appending one, so both escape alike.
 */
#include "host/json/text.hpp"

#include "host/hex.hpp"
#include "host/utf8.hpp"

namespace tarnwick::json {

void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    // Copy the longest run that needs no escaping in one step.
    std::size_t run = i;
    while (run < text.size()) {
      const auto byte = static_cast<unsigned char>(text[run]);
      if (byte < 0x20 || byte == '"' || byte == '\\' || byte >= 0x80) break;
      ++run;
    }
    out.append(text.data() + i, run - i);
    i = run;
    if (i == text.size()) break;

    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x80) {
      const std::size_t length = utf8::sequence_length(text.substr(i));
      if (length == 0) {
        out.append("\xEF\xBF\xBD");  // U+FFFD for one malformed byte
        // Skipping just one byte lets the scan pick up a valid character right after a bad one:
        // 0x80 followed by "A" gives one U+FFFD and then "A".
        ++i;
      } else {
        out.append(text.data() + i, length);
        i += length;
      }
      continue;
    }
    switch (byte) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        // Only bytes below 0x20 without a short escape get here, so two hex digits complete the
        // escape.
        out.append("\\u00");
        hex::append_byte(out, byte);
    }
    ++i;
  }
  out.push_back('"');
}

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_quoted(out, text);
  return out;
}

}  // namespace tarnwick::json
