#include <optional>
#include <string>

#include "auth/handlers.hpp"
#include "auth/identity.hpp"
#include "api/db_failure.hpp"
#include "auth/failures.hpp"
#include "host/json/writer.hpp"
#include "host/pg/pool.hpp"

namespace tarnwick::auth {

pg::Params ProfileRead::params() { return pg::params(admin_user_id); }

namespace {

// A profile column that is NULL or unreadable as text is shown as null.
void text_or_null(json::ObjectWriter& out, std::string_view key, const pg::Result& row, int column) {
  const auto value = row.optional_string(0, column);
  if (value && *value) {
    out.string(key, **value);
  } else {
    out.null(key);
  }
}

}  // namespace

api::Reply user_info(const SessionConfig& config, api::Context&, const api::NoInput&,
                     api::SignedInWith<ProfileRead> caller) {
  const auto& profile = caller.rows;
  if (!profile)
    co_return api::failed_call(profile.error(), api::failures::database_error, {.what = "user info query failed"});
  if (profile->rows() == 0) co_return api::failed(failures::administrator_missing);

  json::ObjectWriter data;
  text_or_null(data, "nickname", *profile, 0);
  text_or_null(data, "email", *profile, 1);
  text_or_null(data, "mobile", *profile, 2);
  text_or_null(data, "avatar", *profile, 3);
  data.integer("id", caller.user_id);
  // The configured name, not the row's: only the administrator signs in.
  data.string("username", config.admin_username);
  co_return api::Envelope::ok(data.finish());
}

}  // namespace tarnwick::auth
