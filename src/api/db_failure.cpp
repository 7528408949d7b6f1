/*
 * Logs the database's diagnostic and returns an envelope whose code is 500. envelope_response
 * still sends it with HTTP status 200, so clients must look at `code`.
 */
#include "api/db_failure.hpp"

#include "host/logging.hpp"

namespace tarnwick {

ApiResponse database_failure(const pg::Error& error, std::string_view answer_text, std::string_view log_message) {
  log::error(log_message, {{"e", error.debug()}});
  return api_error(500, answer_text);
}

ApiResponse database_failure_with_sql(const pg::Error& error, std::string_view sql, std::string_view answer_text,
                                      std::string_view log_message) {
  log::error(log_message, {{"e", error.debug()}, {"sql", std::string(sql)}});
  return api_error(500, answer_text);
}

}  // namespace tarnwick
