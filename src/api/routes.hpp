#pragma once
// The route table's rows and how they run.
//
// An API route is one handler function of a feature:
//
//   api::Reply handler([const Config&,] Context&, const Input&, Caller);
//
// and one row, `api::route<&feature::handler>(verb, "/path"[, config], doc)`,
// in its feature's routes.cpp; `doc` is what the API description says of it
// (see RouteDoc and api/openapi.hpp). The
// row derives everything else from the handler's signature, so nothing can
// disagree: the input type chooses the reader (and with it how much of the
// body is read, see InputReader), the caller type the access level
// (Anonymous, OptionalCaller, SignedIn, SignedInWith), and `Config` is the
// feature's own settings, bound when the table is built. The pipeline reads
// the input, identifies the caller, runs the handler and wraps its answer in
// the envelope.
//
// A mount serves every path below a prefix and writes its own answer:
//
//   boost::asio::awaitable<http::AnyResponse> handler(const Config&, http::Exchange&, std::string_view rest);

#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "api/context.hpp"
#include "api/envelope.hpp"
#include "api/write_hooks.hpp"
#include "api/route_doc.hpp"
#include "host/blocking_call.hpp"
#include "host/exchange.hpp"
#include "host/metrics.hpp"
#include "host/pg/pool.hpp"

namespace tarnwick::api {

inline constexpr std::string_view api_prefix = "/admin-api";

struct Services {
  std::shared_ptr<pg::Pool> pool;
  IdentifyCaller identify = nullptr;
  // Where inputs from large bodies are parsed, so that a long parse never
  // holds a request thread; none: parsed in place.
  boost::asio::any_io_executor blocking;
  WriteHooks after_write;  // see write_hooks.hpp
};


struct Route;
using RouteRunner = boost::asio::awaitable<http::AnyResponse> (*)(const Route& route, http::Exchange& exchange,
                                                              const Services& services);

struct Route {
  http::bhttp::verb method = http::bhttp::verb::get;  // API routes; a mount takes every method
  std::string_view path;                               // after api_prefix; a mount's whole prefix
  bool mount = false;
  const void* config = nullptr;  // the handler's Config, when it takes one
  RouteRunner run = nullptr;
  // Signing in and renewing a session: their callers are anonymous (the
  // refresh cookie is checked by the handler) but never held to the database
  // pool's bounded share, so that keeping a session works whatever anonymous
  // callers ask for (see pg::Share).
  bool signs_in = false;
  // For the API description.
  std::string_view handler;  // the handler's name, the operationId
  InputKind input = InputKind::none;
  std::span<const QueryParam> query;  // the input's query_params, when it declares them
  Access access = Access::anonymous;
  RouteDoc doc;
};

// The rows of sign-in and session renewal: `api::signs_in(api::route<…>(…))`.
inline Route signs_in(Route route) {
  route.signs_in = true;
  return route;
}

namespace detail {

template <class F>
struct HandlerShape;
template <class In, class Who>
struct HandlerShape<Reply (*)(Context&, const In&, Who)> {
  using Config = void;
  using Input = In;
  using Caller = Who;
};
template <class Cfg, class In, class Who>
struct HandlerShape<Reply (*)(const Cfg&, Context&, const In&, Who)>
    : HandlerShape<Reply (*)(Context&, const In&, Who)> {
  using Config = Cfg;
};

template <class Config>
using Mount = boost::asio::awaitable<http::AnyResponse> (*)(const Config&, http::Exchange&, std::string_view);

template <class Who>
struct CompanionOf {
  using Read = void;
};
template <class Read_>
struct CompanionOf<SignedInWith<Read_>> {
  using Read = Read_;
};

// The caller of the request, as `Who` asks for it; an error is the finished
// answer.
template <class Who>
boost::asio::awaitable<std::expected<Who, api::Envelope>> identify(const Services& services, const Context& ctx) {
  using Read = typename CompanionOf<Who>::Read;
  if constexpr (std::is_same_v<Who, Anonymous>) {
    co_return Anonymous{};
  } else if constexpr (!std::is_void_v<Read>) {
    const pg::Params params = Read::params();
    CompanionRead companion{Read::sql, params, std::nullopt};
    auto found = co_await services.identify(ctx.pool, ctx.request, &companion);
    if (!found) co_return std::unexpected(std::move(found.error()));
    if (!*found || !companion.rows) co_return std::unexpected(api::failed(api::failures::not_signed_in));
    Who caller{**found, std::move(*companion.rows)};
    co_return caller;
  } else {
    auto found = co_await services.identify(ctx.pool, ctx.request, nullptr);
    if (!found) co_return std::unexpected(std::move(found.error()));
    if constexpr (std::is_same_v<Who, OptionalCaller>) {
      co_return OptionalCaller{*found};
    } else {
      static_assert(std::is_same_v<Who, SignedIn>,
                    "a handler's caller is Anonymous, OptionalCaller, SignedIn or SignedInWith");
      if (!*found) co_return std::unexpected(api::failed(api::failures::not_signed_in));
      co_return SignedIn{**found};
    }
  }
}

// Whether the caller was identified by a live bearer token. Its large body
// may go to the signed-in share of the body budget, and its statements are
// not held to the database pool's bounded share.
template <class Who>
bool verified_caller(const Who& who) {
  if constexpr (std::is_same_v<Who, Anonymous>) return false;
  else if constexpr (std::is_same_v<Who, OptionalCaller>) return who.user_id.has_value();
  else return true;  // SignedIn, SignedInWith: identified only with a live token
}

// Whether a route's requests may write the catalogue: every write needs a
// signed-in caller and a method other than GET and HEAD.
template <class Who>
constexpr bool signed_in_caller = !std::is_same_v<Who, Anonymous> && !std::is_same_v<Who, OptionalCaller>;

// The steps after the input: the caller where the handler asks for one
// (unless it was identified before the body was read: `known`), the rest of
// the input's reading, the handler.
template <auto handler, class Input, class Who>
boost::asio::awaitable<api::Envelope> answer_caller(const Route& route, const Services& services, Context& ctx,
                                                  Input& input, bool large,
                                                  std::optional<std::expected<Who, api::Envelope>> known) {
  using Shape = HandlerShape<decltype(handler)>;
  using Reader = InputReader<Input>;
  if (!known) known.emplace(co_await identify<Who>(services, ctx));
  auto& caller = *known;
  if (!caller) co_return caller.error();
  pg::set_request_share(verified_caller(*caller) || route.signs_in ? pg::Share::full : pg::Share::bounded);
  if constexpr (CompletesLater<Reader, Input>) {
    if (large) {
      auto complete = [&input] {
        Reader::complete(input);
        return true;
      };
      (void)co_await run_blocking(services.blocking, complete);
    } else {
      Reader::complete(input);
    }
  }
  if constexpr (std::is_void_v<typename Shape::Config>) {
    co_return co_await handler(ctx, input, *caller);
  } else {
    const auto& config = *static_cast<const typename Shape::Config*>(route.config);
    co_return co_await handler(config, ctx, input, *caller);
  }
}


// The shared steps of every API route, in the order the answers require:
// the input (whose reader answers unreadable input itself), then the caller,
// then the handler, whose answer goes into the envelope.
//
// A route that takes a caller identifies it before the body when the body
// may be larger than small_body_bytes: such a body is charged to the
// signed-in share of the body budget only when the caller's token is live,
// and a caller the route refuses (no token or a dead one where signing in is
// required, or a failed lookup) is answered at once, without buffering the
// body; the connection then closes, as the body was not read. Small bodies
// keep the order above.
template <auto handler>
boost::asio::awaitable<http::AnyResponse> run_api_route(const Route& route, http::Exchange& exchange,
                                                   const Services& services) {
  using Shape = HandlerShape<decltype(handler)>;
  using Reader = InputReader<typename Shape::Input>;
  using Who = typename Shape::Caller;
  std::optional<std::expected<Who, api::Envelope>> known;
  http::BodyShare share = http::BodyShare::anonymous;
  if constexpr (!std::is_same_v<Who, Anonymous>) {
    if (exchange.body_may_exceed(http::small_body_bytes, Reader::body, Reader::body_limit)) {
      // The head alone, for the lookup: no body has been read into it.
      const http::Request head{exchange.head()};
      const Context early{head, exchange.peer(), services.pool};
      known.emplace(co_await identify<Who>(services, early));
      if (!*known) {
        exchange.leave_body_unread();
        metrics::api_code(known->error().code);
        co_return http::AnyResponse{envelope_response(known->error())};
      }
      if (verified_caller(**known)) share = http::BodyShare::signed_in;
    }
  }
  co_await exchange.read_body(Reader::body, Reader::body_limit, share);
  http::ReadRequest& read = exchange.read_request();
  using Read = decltype(Reader::read(read));
  const bool large = services.blocking && read.request.body().size() > large_body_bytes;
  std::optional<Read> input;
  if (large) {
    auto parse = [&read] { return Reader::read(read); };
    input.emplace(co_await run_blocking(services.blocking, parse));
  } else {
    input.emplace(Reader::read(read));
  }
  if (!*input) co_return http::AnyResponse{std::move(input->error())};

  Context ctx{read.request, exchange.peer(), services.pool};
  using http::bhttp::verb;
  PossibleWrite write_count{services.after_write, signed_in_caller<typename Shape::Caller> &&
                                                     route.method != verb::get && route.method != verb::head};
  // A client that goes away meanwhile cancels the rest, its statements
  // included; nothing is answered then.
  const api::Envelope answer =
      co_await exchange.while_client_present(
          answer_caller<handler>(route, services, ctx, **input, large, std::move(known)));
  if (exchange.client_left()) co_return http::AnyResponse{http::Response{}};
  write_count.answered(answer.code, ctx.changed_nothing);
  co_await write_count.settle();
  metrics::api_code(answer.code);
  co_return http::AnyResponse{envelope_response(answer)};
}

template <auto handler, class Config>
boost::asio::awaitable<http::AnyResponse> run_mount(const Route& route, http::Exchange& exchange, const Services&) {
  const std::string_view path = exchange.head().target();
  const std::string_view rest = path.substr(0, path.find('?')).substr(route.path.size());
  co_return co_await handler(*static_cast<const Config*>(route.config), exchange, rest);
}

// The unqualified name of the function `handler` points to, from the
// compiler's spelling of this function's name ("... handler = &ns::name]").
template <auto handler>
constexpr std::string_view handler_name() {
  std::string_view text = __PRETTY_FUNCTION__;
  text = text.substr(text.find("handler = ") + 10);
  text = text.substr(0, text.find_first_of(";]"));
  return text.substr(text.rfind(':') + 1);
}

template <class T>
constexpr InputKind input_kind() {
  if constexpr (requires { T::input_kind; }) return T::input_kind;
  else if constexpr (std::is_same_v<T, NoInput>) return InputKind::none;
  else if constexpr (InputReader<T>::body == http::BodyMode::skip) return InputKind::query;
  else return InputKind::json;
}

template <class Who>
constexpr Access access() {
  if constexpr (std::is_same_v<Who, Anonymous>) return Access::anonymous;
  else if constexpr (std::is_same_v<Who, OptionalCaller>) return Access::optional;
  else return Access::signed_in;
}

template <auto handler>
Route api_row(http::bhttp::verb method, std::string_view path, const void* config, const RouteDoc& doc) {
  using Shape = HandlerShape<decltype(handler)>;
  Route row{method, path, false, config, &run_api_route<handler>};
  row.handler = handler_name<handler>();
  row.input = input_kind<typename Shape::Input>();
  if constexpr (requires { Shape::Input::query_params; }) row.query = Shape::Input::query_params;
  row.access = access<typename Shape::Caller>();
  row.doc = doc;
  return row;
}

}  // namespace detail

template <auto handler>
Route route(http::bhttp::verb method, std::string_view path, const RouteDoc& doc) {
  static_assert(std::is_void_v<typename detail::HandlerShape<decltype(handler)>::Config>,
                "this handler takes a Config: pass it to route()");
  return detail::api_row<handler>(method, path, nullptr, doc);
}

template <auto handler, class Config>
Route route(http::bhttp::verb method, std::string_view path, const Config& config, const RouteDoc& doc) {
  static_assert(std::is_same_v<typename detail::HandlerShape<decltype(handler)>::Config, Config>,
                "the Config passed is not the one the handler takes");
  return detail::api_row<handler>(method, path, &config, doc);
}

template <auto handler, class Config>
Route mount(std::string_view prefix, const Config& config, const RouteDoc& doc) {
  static_assert(std::is_same_v<decltype(handler), detail::Mount<Config>>,
                "the Config passed is not the one the mount takes");
  Route row{http::bhttp::verb::unknown, prefix, true, &config, &detail::run_mount<handler, Config>};
  row.handler = detail::handler_name<handler>();
  row.doc = doc;
  return row;
}

// Exact match on the whole path (prefix included); no trailing-slash
// tolerance, no case folding. A mount matches its prefix and every path
// below it.
struct RouteMatch {
  const Route* route = nullptr;  // the route for this method, if any
  bool path_known = false;       // some route has this path
  std::string allow;             // methods of the path, for 405 answers
};
RouteMatch match_route(std::span<const Route> routes, std::string_view path, http::bhttp::verb method);

}  // namespace tarnwick::api
