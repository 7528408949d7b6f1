#pragma once
// What every API handler receives besides its input and its caller: the
// request as read, the peer, and the shared database pool; and the callers
// a handler may ask for.

#include <concepts>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "api/envelope.hpp"
#include "host/exchange.hpp"
#include "host/http_types.hpp"
#include "host/pg/result.hpp"
#include "host/pg/types.hpp"

namespace tarnwick::pg {
class Pool;
}


namespace tarnwick::api {

// Built once the input is read, so `request` already holds its body (or
// what is left of it after the reader took it).
struct Context {
  const http::Request& request;
  const boost::asio::ip::tcp::endpoint& peer;
  const std::shared_ptr<pg::Pool>& pool;
  // Set by a handler whose success changed nothing (a delete of a row that
  // is not there): the write hooks do not run (write_hooks.hpp).
  bool changed_nothing = false;
};

// The caller, as the handler's last parameter type asks for it. The type
// decides the route's access level: the pipeline identifies the caller only
// where the handler takes one, after the input is read.
struct Anonymous {};  // who is calling does not matter
struct OptionalCaller {
  std::optional<std::int64_t> user_id;  // nullopt: no bearer token
};
struct SignedIn {
  std::int64_t user_id;  // a live access token's user
};

// A read that a handler needs whatever its input: it goes to the database in
// one round trip with the token lookup instead of one after it. `Read` names
// the statement and its parameters:
//   static constexpr std::string_view sql = "...";
//   static pg::Params params();
// Only for quick reads by key (see pg::QueryOptions::quick): the statement
// runs before the token is known to be live, though its rows reach the
// handler only when it is, and it may share a connection with other quick
// reads.
template <class Read>
struct SignedInWith {
  std::int64_t user_id;                       // as in SignedIn
  std::expected<pg::Result, pg::Error> rows;  // the read's outcome
};

// The read that rides with the token lookup; `rows` is set when it ran.
struct CompanionRead {
  std::string_view sql;
  const pg::Params& params;
  std::optional<std::expected<pg::Result, pg::Error>> rows;
};

// Looks up the bearer token of `request`: nullopt without one; an error is
// the finished answer (a 401 or the database failure). With a companion, runs
// it in the same round trip when there is a token to look up. Supplied by
// the sessions feature when the pipeline is built.
using IdentifyCaller = boost::asio::awaitable<std::expected<std::optional<std::int64_t>, api::Envelope>> (*)(
    const std::shared_ptr<pg::Pool>& pool, const http::bhttp::fields& request, CompanionRead* companion);

// How a handler's input is read: how much of the body to read, and the
// reading itself, which yields the input or the plain-text answer that ends
// the request before the caller is identified. An input type declares both:
//   static constexpr http::BodyMode body = http::BodyMode::skip;
//   static std::expected<T, http::Response> read(http::ReadRequest& request);
// and may lower the body limit below the general one (a longer body is
// refused before it is buffered):
//   static constexpr std::uint64_t body_limit = 64 * 1024;
template <class T>
concept HasBodyLimit = requires { { T::body_limit } -> std::convertible_to<std::uint64_t>; };

template <class T>
constexpr std::uint64_t body_limit_of() {
  if constexpr (HasBodyLimit<T>) return T::body_limit;
  else return http::body_limit_bytes;
}

// Bodies above this many bytes are read on the blocking executor, so that a
// long parse never holds a request thread.
inline constexpr std::size_t large_body_bytes = 1024 * 1024;

// A reader may leave part of its work until the caller is known (an
// anonymous caller's large body is then never expanded in memory):
//   static void complete(T& input);
template <class Reader, class T>
concept CompletesLater = requires(T& input) { Reader::complete(input); };

template <class T>
struct InputReader {
  static constexpr http::BodyMode body = T::body;
  static constexpr std::uint64_t body_limit = body_limit_of<T>();
  static std::expected<T, http::Response> read(http::ReadRequest& request) { return T::read(request); }
};

// The input of a route that reads nothing.
struct NoInput {
  static constexpr http::BodyMode body = http::BodyMode::skip;
  static std::expected<NoInput, http::Response> read(const http::ReadRequest&) { return NoInput{}; }
};

}  // namespace tarnwick::api
