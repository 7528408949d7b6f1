#include "instance_events.hpp"

namespace tarnwick {

namespace {

// Long enough for a healthy server many times over; a stalled one delays
// the writer's answer by no more.
constexpr std::chrono::milliseconds announce_limit{200};

boost::asio::awaitable<void> announce_write(std::weak_ptr<pg::NotifyChannel> weak) {
  if (auto live = weak.lock()) co_await live->publish_and_wait(catalogue_written_event, "", announce_limit);
}

}  // namespace

void share_login_attempts(const std::shared_ptr<pg::NotifyChannel>& channel, auth::LoginAttempts& attempts) {
  // The table outlives the channel.
  const std::weak_ptr<pg::NotifyChannel> weak = channel;
  attempts.share_with({
      .failed =
          [weak](const std::string& key) {
            if (auto live = weak.lock()) live->publish(login_failed_event, key);
          },
      .succeeded =
          [weak](const std::string& key) {
            if (auto live = weak.lock()) live->publish(login_cleared_event, key);
          },
  });
  channel->subscribe(std::string(login_failed_event),
                    [&attempts](std::string_view key) { attempts.failed_elsewhere(key); });
  channel->subscribe(std::string(login_cleared_event),
                    [&attempts](std::string_view key) { attempts.succeeded_elsewhere(key); });
}

content::CatalogueWriteNews share_catalogue_writes(const std::shared_ptr<pg::NotifyChannel>& channel,
                                          content::TotalCache* totals) {
  if (totals) {
    // Until the channel listens, and whenever it breaks, other processes'
    // writes go unheard: totals are counted every time. Coming back drops
    // whatever was counted before, as the writes meanwhile were missed.
    totals->set_shared(channel->up());
    channel->on_link([totals](bool up) { totals->set_shared(up); });
    channel->subscribe(std::string(catalogue_written_event), [totals](std::string_view) { totals->drop_all(); });
  }
  const std::weak_ptr<pg::NotifyChannel> weak = channel;
  return {
      .told =
          [weak] {
            if (auto live = weak.lock()) live->publish(catalogue_written_event, "");
          },
      // A lambda coroutine must not capture: the frame outlives the lambda.
      .announced = [weak] { return announce_write(weak); },
  };
}

}  // namespace tarnwick
