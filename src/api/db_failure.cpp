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

}  // namespace

ApiResponse database_failure(const pg::Error& error, std::string_view answer_text, std::string_view log_message) {
  if (!log_client_gone(error, log_message)) log::error(log_message, {{"e", error.debug()}});
  return api_error(500, answer_text);
}

ApiResponse database_failure_with_sql(const pg::Error& error, std::string_view sql, std::string_view answer_text,
                                      std::string_view log_message) {
  if (!log_client_gone(error, log_message))
    log::error(log_message, {{"e", error.debug()}, {"sql", std::string(sql)}});
  return api_error(500, answer_text);
}

}  // namespace tarnwick
