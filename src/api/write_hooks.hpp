#pragma once
// What features run after a request that may have written, such as the
// screen search's cache of totals, which must not use a total counted before
// a write (content/catalogue_writes.hpp).
//
// Every write needs a signed-in caller and a method other than GET and HEAD,
// so only such requests run the hooks, and only when they may have written:
// answered with code 0, or with the outcome in doubt — a 500 (a database
// failure may come after the commit was sent), a client that left, a handler
// that threw. Any other code is a refusal that changed nothing (a 401, a bad
// input, a missing row), as is a success its handler says changed nothing
// (Context::changed_nothing); a sign-in, sign-out or any anonymous request
// never runs them, so callers cannot make the features start over for
// everyone.

#include <cstdint>
#include <functional>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace tarnwick::api {

struct WriteHook {
  // The normal end, awaited before the answer goes out.
  std::function<boost::asio::awaitable<void>()> settled;
  // Any other end (the client left, the handler threw), on the request's
  // thread: it must be quick.
  std::function<void()> abandoned;
};
using WriteHooks = std::vector<WriteHook>;

// Runs the hooks when a request that may write ends, however it ends, unless
// its answer shows it changed nothing. Lives across the handler, whose writes
// are committed (or never will be) by the time it ends.
class PossibleWrite {
 public:
  PossibleWrite(const WriteHooks& hooks, bool may_write) : hooks_(hooks), armed_(may_write && !hooks.empty()) {}
  ~PossibleWrite() {
    if (!armed_) return;
    for (const WriteHook& hook : hooks_) hook.abandoned();
  }
  PossibleWrite(const PossibleWrite&) = delete;
  PossibleWrite& operator=(const PossibleWrite&) = delete;

  // The envelope code of the answer, and whether its handler said it
  // changed nothing.
  void answered(std::int32_t code, bool changed_nothing) {
    if ((code != 0 && code != 500) || (code == 0 && changed_nothing)) armed_ = false;
  }
  // The normal end, after answered().
  boost::asio::awaitable<void> settle() {
    if (!armed_) co_return;
    armed_ = false;
    for (const WriteHook& hook : hooks_) co_await hook.settled();
  }

 private:
  const WriteHooks& hooks_;
  bool armed_;
};

}  // namespace tarnwick::api
