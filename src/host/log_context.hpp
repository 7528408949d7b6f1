#pragma once
// Carrying a connection's log context across its coroutine's suspensions.
//
// Coroutines of different connections interleave on one thread: a
// thread_local set once when a request starts would be wrong as soon as the
// handler awaits something and another connection's coroutine resumes on that
// thread. Every resumption of a connection's coroutine, however, runs through
// the executor it was spawned on (Asio dispatches each completion handler
// through the awaiting coroutine's executor). So the connection is spawned on
// this wrapper around its executor: every piece of work it runs makes the
// connection's context current for exactly its own duration and restores the
// previous one afterwards. Handlers then log without passing anything, and a
// line can never be tagged with another connection's request.

#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/execution.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/require.hpp>

#include "host/logging.hpp"

namespace tarnwick::log {

template <class Inner>
class ContextExecutor {
 public:
  ContextExecutor(Inner inner, std::shared_ptr<const RequestContext> context)
      : inner_(std::move(inner)), context_(std::move(context)) {}

  template <class F>
  void execute(F&& f) const {
    inner_.execute([context = context_, f = std::forward<F>(f)]() mutable {
      ContextScope scope(context.get());
      std::move(f)();
    });
  }

  friend bool operator==(const ContextExecutor& a, const ContextExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.context_ == b.context_;
  }
  friend bool operator!=(const ContextExecutor& a, const ContextExecutor& b) noexcept { return !(a == b); }

  template <class Property>
  auto query(const Property& property) const
      -> decltype(boost::asio::query(std::declval<const Inner&>(), property)) {
    return boost::asio::query(inner_, property);
  }

  template <class Property>
  auto require(const Property& property) const
      -> ContextExecutor<std::decay_t<decltype(boost::asio::require(std::declval<const Inner&>(), property))>> {
    return {boost::asio::require(inner_, property), context_};
  }

  template <class Property>
  auto prefer(const Property& property) const
      -> ContextExecutor<std::decay_t<decltype(boost::asio::prefer(std::declval<const Inner&>(), property))>> {
    return {boost::asio::prefer(inner_, property), context_};
  }

  const Inner& inner() const { return inner_; }

 private:
  Inner inner_;
  std::shared_ptr<const RequestContext> context_;
};

}  // namespace tarnwick::log
