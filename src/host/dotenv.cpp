#include "host/dotenv.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include "host/trim.hpp"

namespace tarnwick {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool is_key_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }

bool is_key_char(char c) { return is_key_start(c) || (c >= '0' && c <= '9') || c == '.'; }

// Reads the file one character at a time; any false return rejects the file.
class DotenvParser {
 public:
  explicit DotenvParser(std::string_view text) : text_(text) {}

  std::optional<DotenvEntries> parse() {
    // The environment is a C interface: a NUL byte could never be stored.
    if (text_.find('\0') != std::string_view::npos) return std::nullopt;
    DotenvEntries entries;
    while (!at_end()) {
      skip_blanks();
      if (at_line_end()) {
        skip_line_end();
        continue;
      }
      if (peek() == '#') {
        skip_to_line_end();
        skip_line_end();
        continue;
      }
      auto entry = assignment();
      if (!entry) return std::nullopt;
      entries.push_back(std::move(*entry));
    }
    return entries;
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  bool at_line_end() const {
    return at_end() || peek() == '\n' || (peek() == '\r' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n');
  }
  void skip_blanks() {
    while (!at_end() && is_blank(peek())) ++pos_;
  }
  void skip_to_line_end() {
    while (!at_end() && peek() != '\n') ++pos_;
  }
  void skip_line_end() {
    if (!at_end() && peek() == '\r') ++pos_;
    if (!at_end() && peek() == '\n') ++pos_;
  }

  std::optional<std::pair<std::string, std::string>> assignment() {
    skip_export_prefix();
    std::string key;
    if (at_end() || !is_key_start(peek())) return std::nullopt;
    while (!at_end() && is_key_char(peek())) key += text_[pos_++];
    skip_blanks();
    if (at_end() || peek() != '=') return std::nullopt;
    ++pos_;
    skip_blanks();

    std::optional<std::string> value;
    if (!at_end() && peek() == '\'') {
      value = single_quoted();
    } else if (!at_end() && peek() == '"') {
      value = double_quoted();
    } else {
      return std::pair{std::move(key), unquoted()};
    }
    if (!value || !only_comment_remains()) return std::nullopt;
    return std::pair{std::move(key), std::move(*value)};
  }

  // "export KEY=value" as written for shells; "export=1" is a key named export.
  void skip_export_prefix() {
    constexpr std::string_view prefix = "export";
    if (text_.substr(pos_, prefix.size()) == prefix && pos_ + prefix.size() < text_.size() &&
        is_blank(text_[pos_ + prefix.size()])) {
      pos_ += prefix.size();
      skip_blanks();
    }
  }

  // Up to the line end; a "#" after a blank starts a comment, while a "#"
  // right after "=" belongs to the value (passwords may begin with one).
  std::string unquoted() {
    std::string value;
    bool after_blank = false;
    while (!at_line_end()) {
      char c = text_[pos_];
      if (c == '#' && after_blank) {
        skip_to_line_end();
        break;
      }
      value += c;
      after_blank = is_blank(c);
      ++pos_;
    }
    skip_line_end();
    value.resize(trim::trailing(value, " \t\r").size());
    return value;
  }

  std::optional<std::string> single_quoted() {
    ++pos_;
    std::size_t close = text_.find('\'', pos_);
    if (close == std::string_view::npos) return std::nullopt;
    std::string value(text_.substr(pos_, close - pos_));
    pos_ = close + 1;
    return value;
  }

  std::optional<std::string> double_quoted() {
    ++pos_;
    std::string value;
    while (!at_end()) {
      char c = text_[pos_++];
      if (c == '"') return value;
      if (c != '\\') {
        value += c;
        continue;
      }
      if (at_end()) return std::nullopt;
      switch (text_[pos_++]) {
        case 'n': value += '\n'; break;
        case 'r': value += '\r'; break;
        case 't': value += '\t'; break;
        case '\\': value += '\\'; break;
        case '"': value += '"'; break;
        case '\'': value += '\''; break;
        case '$': value += '$'; break;
        default: return std::nullopt;
      }
    }
    return std::nullopt;  // unterminated
  }

  // After a closing quote only blanks and a comment may follow on the line.
  bool only_comment_remains() {
    skip_blanks();
    if (!at_end() && peek() == '#') skip_to_line_end();
    if (!at_line_end()) return false;
    skip_line_end();
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

std::optional<std::filesystem::path> find_dotenv(const std::filesystem::path& start) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::absolute(start, ec);
  if (ec) return std::nullopt;
  while (true) {
    std::filesystem::path candidate = dir / ".env";
    auto status = std::filesystem::status(candidate, ec);
    if (std::filesystem::is_regular_file(status)) return candidate;
    // A directory named ".env" is passed over; an unreadable parent ends the search.
    if (ec && status.type() != std::filesystem::file_type::not_found) return std::nullopt;
    std::filesystem::path parent = dir.parent_path();
    if (parent == dir) return std::nullopt;
    dir = std::move(parent);
  }
}

}  // namespace

std::optional<DotenvEntries> parse_dotenv(std::string_view content) {
  // Some editors start UTF-8 files with a byte-order mark; it is not part of the first key.
  if (content.starts_with("\xEF\xBB\xBF")) content.remove_prefix(3);
  return DotenvParser(content).parse();
}

void load_dotenv_from(const std::filesystem::path& start) {
  auto path = find_dotenv(start);
  if (!path) return;
  std::ifstream file(*path, std::ios::binary);
  if (!file) return;
  std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) return;
  auto entries = parse_dotenv(content);
  if (!entries) return;
  for (const auto& [key, value] : *entries) {
    ::setenv(key.c_str(), value.c_str(), /*overwrite=*/0);
  }
}

void load_dotenv() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return;
  load_dotenv_from(cwd);
}

}  // namespace tarnwick
