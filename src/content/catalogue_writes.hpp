#pragma once
// Catalogue writes and the screen search's cached totals. A cached total
// remembers how many requests that may have written this process had
// answered when it was counted, and is not used once that number has moved,
// so this service's own writes show in the next answer; only other writers'
// changes wait for the cache's age limit. Which requests count is the
// pipeline's rule (api/write_hooks.hpp): refusals, reads, sign-ins and
// anonymous callers never do.
//
// Other processes of this service cache totals too: every counted write is
// also told to them (instance_events.hpp). A request that ends normally
// waits (briefly) until they have been told, so its client cannot ask
// another process before the news is on its way there.

#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "api/write_hooks.hpp"
#include "content/total_cache.hpp"

namespace tarnwick::content {

// How other processes hear of this one's writes; either may be unset.
struct CatalogueWriteNews {
  std::function<void()> told;                                // fire and forget, quick
  std::function<boost::asio::awaitable<void>()> announced;  // waits until the news is on its way
};

// The hook the content feature registers: each write ends the totals counted
// before it (`totals` null: none are cached) and is passed on through
// `news`, awaited through `announced` at a normal end when there is one.
api::WriteHook catalogue_write_hook(std::shared_ptr<TotalCache> totals, CatalogueWriteNews news);

}  // namespace tarnwick::content
