#include "api/db_failure.hpp"

#include "host/logging.hpp"

namespace tarnwick {

namespace {

// A statement cancelled because its client went away is no fault of the
// server: one info line without the statement, whatever it was. The answer
// is built all the same but never written.
bool log_client_gone(const pg::Error& error, std::string_view log_message) {
  if (error.kind != pg::ErrorKind::cancelled) return false;
  log::info("database call cancelled: the client left", {{"during", std::string(log_message)}});
  return true;
}

// A failure that an outage the pool knows of explains: the pool has logged
// the outage's start and reports it as a whole, so each request's own line
// would only repeat it, thousands of times a minute.
log::Level level_of(const pg::Error& error) { return error.during_outage ? log::Level::debug : log::Level::error; }

}  // namespace

ApiResponse database_failure(const pg::Error& error, std::string_view answer_text, std::string_view log_message) {
  if (!log_client_gone(error, log_message))
    log::write(level_of(error), log::service_target, log_message, {{"e", error.debug()}});
  return api_error(500, answer_text);
}

ApiResponse database_failure_with_sql(const pg::Error& error, std::string_view sql, std::string_view answer_text,
                                      std::string_view log_message) {
  if (!log_client_gone(error, log_message))
    log::write(level_of(error), log::service_target, log_message, {{"e", error.debug()}, {"sql", std::string(sql)}});
  return api_error(500, answer_text);
}

}  // namespace tarnwick
