/*
 * Decides from the text of an HTTP/1 request head whether the request can be served, and
 * normalizes a few forms. Two functions work on the raw request line, one while it is still
 * arriving and one when it is complete; the others take parsed header fields, a parsed target or
 * chunk sizes. Host checking descends from the field to the authority, then to its host name and
 * port. The checks report through their return value, apart from the chunk limit, which sets an
 * error code and is the one piece that keeps state between calls.
 */
#include "host/framing.hpp"

#include <algorithm>
#include <charconv>

#include "host/ascii.hpp"
#include "host/hex.hpp"

namespace tarnwick::http {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return hex::digit_value(c) >= 0; }

// reg-name characters: unreserved and sub-delims (percent-escapes apart).
bool is_reg_name_char(char c) {
  return is_alpha(c) || is_digit(c) || std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

bool is_valid_port(std::string_view port) {
  if (port.empty()) return true;  // "host:" is allowed by the grammar
  // Five digits at most keeps the conversion below within `unsigned`: "99999" converts and then
  // fails the range check, while "000080" is refused for its length alone.
  if (port.size() > 5 || !std::all_of(port.begin(), port.end(), is_digit)) return false;
  unsigned value = 0;
  std::from_chars(port.data(), port.data() + port.size(), value);
  return value <= 65535;
}

bool is_valid_host_name(std::string_view host) {
  if (host.starts_with('[')) {
    // IP-literal: hex digits, colons and dots of an IPv6 address.
    if (host.size() < 3 || !host.ends_with(']')) return false;
    const std::string_view inner = host.substr(1, host.size() - 2);
    return std::all_of(inner.begin(), inner.end(), [](char c) { return is_hex(c) || c == ':' || c == '.'; });
  }
  // An empty name passes, since the loop never runs; that is how an empty Host value is accepted.
  for (std::size_t i = 0; i < host.size(); ++i) {
    if (host[i] == '%') {
      // Both digits must lie inside the name, so "a%4" fails here before `host[i + 2]` could be
      // read past the end.
      if (i + 2 >= host.size() || !is_hex(host[i + 1]) || !is_hex(host[i + 2])) return false;
      i += 2;
    } else if (!is_reg_name_char(host[i])) {
      return false;
    }
  }
  return true;
}

// host [":" port], the host possibly an IPv6 literal in brackets.
bool is_valid_authority(std::string_view value) {
  const std::size_t bracket = value.rfind(']');
  const std::size_t colon = value.rfind(':');
  // A colon separates a port only when it follows the closing bracket. In "[::1]" the last colon
  // is inside the brackets, so the whole value is the host; "[::1]:80" splits into "[::1]" and
  // "80".
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    return is_valid_host_name(value.substr(0, colon)) && is_valid_port(value.substr(colon + 1));
  }
  return is_valid_host_name(value);
}

}  // namespace

bool has_ambiguous_framing(const bhttp::request_header<>& header) {
  const auto encodings = header.equal_range(bhttp::field::transfer_encoding);
  const auto lengths = header.equal_range(bhttp::field::content_length);
  const bool has_encoding = encodings.first != encodings.second;
  const bool has_length = lengths.first != lengths.second;
  if (has_encoding && has_length) return true;
  if (has_encoding) {
    if (std::next(encodings.first) != encodings.second) return true;
    // Transfer-coding names are case-insensitive.
    if (!ascii::iequals(encodings.first->value(), "chunked")) return true;
  }
  if (has_length) {
    const auto first = lengths.first->value();
    // Values are compared as text, not as numbers: "5" twice is accepted, "5" with "05" is not.
    for (auto it = lengths.first; it != lengths.second; ++it)
      if (it->value() != first) return true;
  }
  return false;
}

bool check_request_line(std::span<char> line) {
  const std::string_view text(line.data(), line.size());
  const std::size_t first_space = text.find(' ');
  const std::size_t last_space = text.rfind(' ');
  if (first_space == std::string_view::npos || last_space == first_space) return true;
  // The target runs from the first space to the last, so in "GET /a b HTTP/1.1" it is "/a b", and
  // the inner space fails the check below.
  const std::string_view target = text.substr(first_space + 1, last_space - first_space - 1);
  if (!std::all_of(target.begin(), target.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte > 0x20 && byte < 0x7f;
      }))
    return false;
  const std::string_view version = text.substr(last_space + 1);
  if (version.size() == 8 && version.starts_with("HTTP/1.") && version[7] >= '2' && version[7] <= '9')
    line[last_space + 8] = '1';
  return true;
}

namespace {

// tchar of HTTP's token rule.
bool is_token_char(char c) {
  return is_alpha(c) || is_digit(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_visible(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte > 0x20 && byte < 0x7f;
}

}  // namespace

bool may_be_request_line(std::string_view received) {
  if (received.ends_with('\r')) received.remove_suffix(1);
  std::size_t at = 0;
  while (at < received.size() && is_token_char(received[at])) ++at;
  if (at == received.size()) return true;
  if (at == 0 || received[at] != ' ') return false;
  const std::size_t target_start = ++at;
  while (at < received.size() && is_visible(received[at])) ++at;
  if (at == received.size()) return true;
  if (at == target_start || received[at] != ' ') return false;
  // "HTTP/" DIGIT "." DIGIT, of which a beginning may have arrived.
  const std::string_view version = received.substr(at + 1);
  constexpr std::string_view form = "HTTP/0.0";
  if (version.size() > form.size()) return false;
  // A '0' in `form` stands for any digit; other characters must match exactly. "HTT" and "HTTP/1."
  // pass as beginnings, "HTTQ" does not.
  for (std::size_t i = 0; i < version.size(); ++i) {
    if (form[i] == '0' ? !is_digit(version[i]) : version[i] != form[i]) return false;
  }
  return true;
}

void DeclaredChunkLimit::operator()(std::uint64_t size, std::string_view, boost::system::error_code& ec) {
  // Comparing before subtracting keeps `left_` from wrapping. With a limit of 10, a chunk of 6
  // leaves 4, and a following chunk of 5 is refused.
  if (size > left_) {
    ec = bhttp::error::body_limit;
    return;
  }
  left_ -= size;
}

bool has_valid_host(const bhttp::request_header<>& header) {
  const auto hosts = header.equal_range(bhttp::field::host);
  if (hosts.first == hosts.second) return header.version() < 11;
  if (std::next(hosts.first) != hosts.second) return false;
  return is_valid_authority(hosts.first->value());
}

std::optional<std::string> origin_form_target(bhttp::verb method, std::string_view target) {
  if (target.starts_with('/')) return std::string(target);
  if (target == "*") {
    if (method == bhttp::verb::options) return std::string(target);
    return std::nullopt;
  }
  // absolute-form: scheme "://" authority [path] ["?" query]
  const std::size_t scheme_end = target.find("://");
  if (scheme_end != std::string_view::npos && scheme_end > 0 && is_alpha(target[0]) &&
      std::all_of(target.begin(), target.begin() + static_cast<std::ptrdiff_t>(scheme_end),
                  [](char c) { return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.'; })) {
    const std::string_view rest = target.substr(scheme_end + 3);
    const std::size_t path_start = rest.find_first_of("/?#");
    if (path_start == std::string_view::npos) return std::string("/");
    std::string path(rest.substr(path_start));
    path = path.substr(0, path.find('#'));
    if (!path.starts_with('/')) path.insert(0, "/");
    return path;
  }
  // authority-form belongs to CONNECT alone; routing answers it there.
  if (method == bhttp::verb::connect) return std::string(target);
  return std::nullopt;
}

void combine_field_lines(bhttp::request_header<>& header, bhttp::field field) {
  const auto lines = header.equal_range(field);
  if (lines.first == lines.second || std::next(lines.first) == lines.second) return;
  std::string joined;
  for (auto it = lines.first; it != lines.second; ++it) {
    if (!joined.empty()) joined += ", ";
    joined.append(it->value().data(), it->value().size());
  }
  // `joined` owns copies of the values, which is needed because erasing the lines invalidates the
  // iterators and the text they refer to.
  header.erase(field);
  header.set(field, joined);
}

}  // namespace tarnwick::http
