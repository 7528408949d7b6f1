#pragma once
// A TCP proxy between a client and PostgreSQL that breaks one connection at
// a chosen point of the wire protocol: after the client has sent a given
// statement, and before (or instead of) the server's answer. It reads the
// client's side as protocol messages (type byte and length, after the
// untyped start-up message) and forwards the server's side as bytes.
//
// Armed with a marker (a piece of statement text), it counts, on the first
// connection whose client sends a message containing the marker, the
// messages that end a request — Sync ('S') and simple Query ('Q'), the
// marker's own message included. At the `nth` one it either forwards it and
// cuts the connection as soon as the server starts answering (the request
// reached the server, its answer is lost), or cuts without forwarding it
// (the request never completed). One cut per arming. Meant for URLs with
// sslmode=disable (see url_through), since it reads the client's bytes.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::testing {

class CuttingProxy {
 public:
  // Forwards to the host and port of `target_url` (postgresql://user@host:port/...).
  explicit CuttingProxy(const std::string& target_url);
  ~CuttingProxy();
  CuttingProxy(const CuttingProxy&) = delete;
  CuttingProxy& operator=(const CuttingProxy&) = delete;

  // `url` (of the same server) with this proxy's address and sslmode=disable.
  std::string url_through(const std::string& url) const;

  struct Cut {
    std::string marker;
    int nth = 1;                  // which request-ending message after the marker
    bool forward_it = true;       // forward it, then drop the answer; false: drop it
    bool refuse_after = false;    // once cut, close new connections at once (see allow())
  };
  void arm(Cut cut);
  // Ends refusing new connections.
  void allow();
  // Whether the armed cut has happened.
  bool cut_done() const { return cuts_ > 0; }

 private:
  struct Link;
  void accept_loop();
  void serve(int client, int server);
  // Called for each complete client message; true when it is the trigger.
  bool watch_message(Link& link, char type, const std::string& message);

  std::string target_host_;
  std::uint16_t target_port_ = 0;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_ = false;
  std::atomic<int> cuts_ = 0;
  std::atomic<bool> refusing_ = false;
  std::mutex mutex_;  // guards armed_, cut_, threads_
  bool armed_ = false;
  Cut cut_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace tarnwick::testing
