#pragma once
// What the processes of this service behind one load balancer tell each
// other over the database's event channel (host/pg/notify_channel.hpp), so
// they answer as one: a failed sign-in counts against its client everywhere,
// a sign-in clears the client's failures everywhere, and a catalogue write
// drops every process's cached screen totals.

#include <functional>
#include <memory>

#include "auth/login_attempts.hpp"
#include "content/catalogue_writes.hpp"
#include "content/total_cache.hpp"
#include "host/pg/notify_channel.hpp"

namespace tarnwick {

// Event kinds on the channel.
inline constexpr std::string_view login_failed_event = "login-failed";
inline constexpr std::string_view login_cleared_event = "login-cleared";
inline constexpr std::string_view catalogue_written_event = "catalogue-written";

// Both before the channel starts.
void share_login_attempts(const std::shared_ptr<pg::NotifyChannel>& channel, auth::LoginAttempts& attempts);
// `totals` may be null (totals not cached): other processes still hear of
// this one's writes, through the functions returned, to be called on each
// (content::catalogue_write_hook).
content::CatalogueWriteNews share_catalogue_writes(const std::shared_ptr<pg::NotifyChannel>& channel,
                                          content::TotalCache* totals);

}  // namespace tarnwick
