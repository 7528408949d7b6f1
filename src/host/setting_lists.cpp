// The two list-valued settings: CORS origins and the IP allowlist.

#include "host/ip_address_text.hpp"
#include "host/setting_text.hpp"
#include "host/settings.hpp"

namespace tarnwick {
namespace {

// What an HTTP header value may carry: no control bytes except tab, no DEL;
// bytes from 0x80 up are allowed.
bool is_header_value(std::string_view text) {
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return false;
  }
  return true;
}

}  // namespace

std::expected<std::vector<std::string>, StartupError> parse_cors_origins(std::string_view text) {
  auto origins = split_setting_list(text);
  for (const auto& origin : origins) {
    if (!is_header_value(origin)) {
      return std::unexpected(StartupError{"invalid CORS_ALLOWED_ORIGINS entry: " + origin, {}});
    }
  }
  if (origins.empty()) {
    return std::unexpected(StartupError{"CORS_ALLOWED_ORIGINS must contain at least one origin", {}});
  }
  return origins;
}

std::expected<std::vector<IpNetwork>, StartupError> parse_ip_allowlist(std::optional<std::string_view> text) {
  std::vector<IpNetwork> networks;
  if (!text) return networks;
  for (const auto& entry : split_setting_list(*text)) {
    if (auto network = parse_ip_network(entry)) {
      networks.push_back(*network);
      continue;
    }
    auto address = parse_ip_address(entry);
    if (!address) {
      return std::unexpected(StartupError{"invalid IP_ALLOWLIST entry: " + entry, {address.error()}});
    }
    networks.push_back(IpNetwork{*address, address->is_v4() ? 32u : 128u});
  }
  return networks;
}

}  // namespace tarnwick
