#pragma once
// One client connection: reads requests one after another and answers them.

#include <atomic>
#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "host/deadline_stream.hpp"
#include "host/logging.hpp"

namespace tarnwick::http {

class Server;
struct ClientWatch;  // see exchange.hpp

// What the server needs to reach a connection from another thread. All of it
// is touched only on the connection's own thread.
struct ConnectionControl {
  std::uint64_t id = 0;
  boost::asio::any_io_executor executor;  // the connection's thread
  DeadlineStream* stream = nullptr;
  bool idle = true;       // waiting for the first byte of the next request
  bool stopping = false;  // shutdown began: answer with "Connection: close", then close
};

// `drained`: taken from the listen backlog during shutdown; the connection
// answers the request it brought, with "Connection: close", and ends.
// `log_context`: the context the coroutine's executor makes current (see
// log_context.hpp); the connection puts each request's id into it.
// `watch`: its signal must be bound to the coroutine's spawn (see
// Exchange::while_client_present).
boost::asio::awaitable<void> run_connection(std::shared_ptr<Server> server, boost::asio::ip::tcp::socket socket,
                                            std::shared_ptr<log::RequestContext> log_context,
                                            std::shared_ptr<ClientWatch> watch, bool drained = false);

}  // namespace tarnwick::http
