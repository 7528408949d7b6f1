#pragma once
// The shared state every handler receives. Copies are cheap: the pool and the
// failed-login table are shared handles, everything else is read-only after
// start-up.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "host/ip_network.hpp"

namespace tarnwick::pg {
class Pool;
}
namespace tarnwick::auth {
class LoginAttempts;
}

namespace tarnwick {

struct AppState {
  std::shared_ptr<pg::Pool> pool;
  std::vector<IpNetwork> ip_allowlist;  // empty: allowlist off
  std::filesystem::path file_storage_dir;
  std::string file_public_base_url;  // without trailing "/"
  std::int64_t file_config_id = 7;
  std::string admin_username;
  std::string admin_password;
  std::int64_t access_token_ttl_seconds = 900;
  bool auth_cookie_secure = true;
  std::shared_ptr<auth::LoginAttempts> login_attempts;
  // Where blocking file-system work runs, away from the request threads.
  boost::asio::any_io_executor file_executor;
};

}  // namespace tarnwick
