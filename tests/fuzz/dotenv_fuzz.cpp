// libFuzzer target for the ".env" line parser (parse_dotenv; the file search is
// not involved). The whole input is the file. Properties:
//   - entries have well-formed keys and values without NUL;
//   - writing the entries back in a canonical form (double-quoted with "\\"
//     and "\"" escaped, single-quoted or unquoted where possible, with
//     "export ", comments and CRLF line ends mixed in) parses to the same
//     entries;
//   - a leading byte-order mark changes nothing.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "host/dotenv.hpp"

namespace {

bool is_key(std::string_view key) {
  if (key.empty()) return false;
  const auto start = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!start(key.front())) return false;
  for (const char c : key) {
    if (!start(c) && !(c >= '0' && c <= '9') && c != '.') return false;
  }
  return true;
}

bool fits_unquoted(std::string_view value) {
  if (value.empty()) return true;
  if (value.front() == '\'' || value.front() == '"' || value.front() == ' ' || value.front() == '\t') return false;
  if (value.back() == ' ' || value.back() == '\t') return false;
  return value.find_first_of("#\r\n") == std::string_view::npos;
}

std::string write_back(const tarnwick::DotenvEntries& entries, std::size_t style) {
  std::string out = (style & 1) != 0 ? "# written back\n" : "";
  std::size_t line = 0;
  for (const auto& [key, value] : entries) {
    const std::size_t form = (style + line++) % 4;
    if (form == 1) out += "export ";
    out += key;
    // "export = x" reads as the prefix and then a missing key.
    out += (style & 2) != 0 && key != "export" ? " = " : "=";
    if (form == 2 && value.find('\'') == std::string::npos) {
      out += "'" + value + "'";
    } else if (form == 3 && fits_unquoted(value)) {
      out += value;
    } else {
      out += '"';
      for (const char c : value) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
      }
      out += '"';
      if ((style & 4) != 0) out += "  # note";
    }
    out += (style & 8) != 0 ? "\r\n" : "\n";
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto entries = tarnwick::parse_dotenv(text);
  if (!text.starts_with("\xEF\xBB\xBF")) FUZZ_CHECK(tarnwick::parse_dotenv("\xEF\xBB\xBF" + std::string(text)) == entries);
  if (!entries) return 0;
  for (const auto& [key, value] : *entries) {
    FUZZ_CHECK(is_key(key));
    FUZZ_CHECK(value.find('\0') == std::string::npos);
  }
  const std::size_t style = size == 0 ? 0 : data[0];
  for (const std::size_t variant : {style, style ^ 15}) {
    const auto again = tarnwick::parse_dotenv(write_back(*entries, variant));
    FUZZ_CHECK(again && *again == *entries);
  }
  return 0;
}
