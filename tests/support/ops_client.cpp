/*
 * Supports tests of the ops listener with three independent helpers: one builds a service's
 * environment, one turns exposition text into a lookup table, and one counts listening sockets
 * through /proc. The socket count joins two kernel views, the process's open descriptors and the
 * TCP tables, on the socket inode.
 */
#include "support/ops_client.hpp"

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <unistd.h>

namespace tarnwick::testing {

std::map<std::string, std::string> ops_environment(const std::string& database_url, unsigned short port,
                                                   unsigned short ops_port) {
  std::map<std::string, std::string> env = {{"DATABASE_URL", database_url},
                                            {"ADMIN_PASSWORD", "a-password-long-enough-for-ops"},
                                            {"PORT", std::to_string(port)},
                                            {"FILE_STORAGE_DIR", "uploads"},
                                            {"PATH", "/usr/bin:/bin"}};
  if (ops_port != 0) env["OPS_BIND"] = "127.0.0.1:" + std::to_string(ops_port);
  return env;
}

std::map<std::string, double> parse_exposition(const std::string& text) {
  std::map<std::string, double> samples;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    // Label values may contain spaces, so the last space is the split: a{b="x y"} 3 gives the key
    // a{b="x y"} and the value 3.
    const auto space = line.rfind(' ');
    if (space == std::string::npos) continue;
    samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return samples;
}

std::size_t listening_sockets(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::set<std::string> inodes;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(proc + "/fd", ec), end; !ec && it != end; it.increment(ec)) {
    const auto target = std::filesystem::read_symlink(it->path(), ec).string();
    // Cuts the 8-character prefix and the closing bracket: "socket:[4711]" has 13 characters, so 4
    // remain, "4711".
    if (!ec && target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
    // A descriptor can vanish between listing and reading; a leftover error would end the loop
    // early.
    ec.clear();
  }
  std::size_t count = 0;
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::ifstream file(proc + table);
    std::string line;
    std::getline(file, line);  // the heading
    while (std::getline(file, line)) {
      std::istringstream fields(line);
      std::string sl, local, remote, state, queues, timer, retransmit, uid, timeout, inode;
      fields >> sl >> local >> remote >> state >> queues >> timer >> retransmit >> uid >> timeout >> inode;
      // The tables cover the whole network namespace, so the inode must also belong to this
      // process.
      if (state == "0A" && inodes.contains(inode)) ++count;
    }
  }
  return count;
}

}  // namespace tarnwick::testing
