#include "host/pg/connect_error_text.hpp"

#include <array>
#include <utility>

#include "host/ascii.hpp"

namespace tarnwick::pg {
namespace {

// Shorter pieces are too common in libpq's own prose to mean anything.
constexpr std::size_t shortest_piece = 3;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

bool holds_a_piece_of(std::string_view text, std::string_view secret) {
  if (secret.size() < shortest_piece) return false;
  for (std::size_t i = 0; i + shortest_piece <= secret.size(); ++i) {
    if (text.find(secret.substr(i, shortest_piece)) != std::string_view::npos) return true;
  }
  return false;
}

// Quoted text taken from the secrets: a piece of one (a host name "ss" out
// of "p@ss/word"), or holding a piece of one.
bool from_secrets(std::string_view quoted, const std::vector<std::string>& secrets) {
  if (quoted.empty()) return false;
  for (const auto& secret : secrets) {
    if (secret.find(quoted) != std::string::npos || holds_a_piece_of(quoted, secret)) return true;
  }
  return false;
}

// Quoted text taken from the secrets becomes "\"…\""; an unpaired quote
// hides the rest. Other quoted text (a host name, libpq's option names) stays.
std::string without_quoted_secrets(std::string_view message, const std::vector<std::string>& secrets) {
  std::string out;
  std::size_t pos = 0;
  while (pos < message.size()) {
    const std::size_t open = message.find('"', pos);
    if (open == std::string_view::npos) {
      out += message.substr(pos);
      break;
    }
    out += message.substr(pos, open - pos);
    const std::size_t close = message.find('"', open + 1);
    if (close == std::string_view::npos) {
      out += "\"…";
      break;
    }
    const std::string_view quoted = message.substr(open + 1, close - open - 1);
    if (from_secrets(quoted, secrets)) out += "\"…\"";
    else out += message.substr(open, close - open + 1);
    pos = close + 1;
  }
  return out;
}

// libpq writes a few values from the URL without quotes (a port, an
// address). A word of at least three characters that is a piece of a secret
// gives the message away. Words, not any three characters, so that libpq's
// prose ("host") does not count as a piece of the user "postgres".
bool has_unquoted_piece(std::string_view message, const std::vector<std::string>& secrets) {
  constexpr std::string_view separators = " \t\n,;:()\"";
  std::size_t pos = 0;
  while (pos < message.size()) {
    const std::size_t start = message.find_first_not_of(separators, pos);
    if (start == std::string_view::npos) break;
    const std::size_t end = std::min(message.find_first_of(separators, start), message.size());
    const std::string_view word = message.substr(start, end - start);
    if (word.size() >= shortest_piece) {
      for (const auto& secret : secrets) {
        if (secret.find(word) != std::string::npos) return true;
      }
    }
    pos = end;
  }
  return false;
}

// The cause in words of our own, by what libpq's message says.
std::string fixed_description(std::string_view message) {
  const std::string lowered = ascii::lowered(message);
  constexpr std::array<std::pair<std::string_view, std::string_view>, 10> causes{{
      {"password authentication failed", "password authentication failed"},
      {"no pg_hba.conf entry", "the server's pg_hba.conf has no entry for this connection"},
      {"connection refused", "connection refused"},
      {"timeout expired", "timed out"},
      {"could not translate host name", "could not translate the host name to an address"},
      {"invalid integer value", "invalid port or other number in the connection URL"},
      {"invalid port", "invalid port in the connection URL"},
      {"does not exist", "the database or role does not exist"},
      {"too many clients", "the server has no connection slots left"},
      {"ssl", "TLS set-up failed"},
  }};
  std::string text = "could not connect to the database server";
  for (const auto& [phrase, description] : causes) {
    if (lowered.find(phrase) != std::string::npos) {
      text = std::string(description);
      break;
    }
  }
  return text + " (libpq's message is left out: it quotes parts of the connection URL)";
}

}  // namespace

std::vector<std::string> url_secrets(std::string_view url, std::string_view parsed_user,
                                     std::string_view parsed_password) {
  std::vector<std::string> secrets;
  if (const std::size_t scheme_end = url.find("://"); scheme_end != std::string_view::npos) {
    const std::size_t start = scheme_end + 3;
    const std::size_t at = url.rfind('@');
    if (at != std::string_view::npos && at > start) {
      const std::string_view userinfo = url.substr(start, at - start);
      secrets.emplace_back(userinfo);
      std::string decoded = percent_decoded(userinfo);
      if (decoded != userinfo) secrets.push_back(std::move(decoded));
    }
  }
  if (!parsed_user.empty()) secrets.emplace_back(parsed_user);
  if (!parsed_password.empty()) secrets.emplace_back(parsed_password);
  return secrets;
}

std::string safe_connect_error(std::string_view message, const std::vector<std::string>& secrets) {
  std::string safe = without_quoted_secrets(message, secrets);
  if (has_unquoted_piece(safe, secrets)) return fixed_description(message);
  return safe;
}

}  // namespace tarnwick::pg
