#include "content/catalogue_writes.hpp"

#include <utility>

namespace tarnwick::content {

namespace {

struct Sharing {
  std::shared_ptr<TotalCache> totals;
  CatalogueWriteNews news;
};

// A coroutine apart from the hook's lambda, which must not capture: the
// frame holds what it needs itself.
boost::asio::awaitable<void> settle(std::shared_ptr<const Sharing> sharing) {
  if (sharing->totals) sharing->totals->note_write();
  if (sharing->news.announced) {
    co_await sharing->news.announced();
  } else if (sharing->news.told) {
    sharing->news.told();
  }
}

}  // namespace

api::WriteHook catalogue_write_hook(std::shared_ptr<TotalCache> totals, CatalogueWriteNews news) {
  auto sharing = std::make_shared<const Sharing>(Sharing{std::move(totals), std::move(news)});
  return {
      .settled = [sharing] { return settle(sharing); },
      .abandoned =
          [sharing] {
            if (sharing->totals) sharing->totals->note_write();
            if (sharing->news.told) sharing->news.told();
          },
  };
}

}  // namespace tarnwick::content
