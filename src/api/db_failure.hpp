#pragma once
// A failed database call: one error event carrying the database's diagnostic
// in `e` (and the statement in `sql` for listings and searches), then the
// 500 envelope. Nothing of the database error reaches the client. A call
// cancelled because the client left is logged at info, without the
// statement: nobody reads that answer, and no server fault is involved.
// So is, at debug, a failure that an outage known to the pool explains
// (pg::Error::during_outage): the pool logs the outage itself, once.

#include <string_view>

#include "api/envelope.hpp"
#include "host/pg/types.hpp"

namespace tarnwick {

ApiResponse database_failure(const pg::Error& error, std::string_view answer_text = database_error_text,
                             std::string_view log_message = "database error");

ApiResponse database_failure_with_sql(const pg::Error& error, std::string_view sql,
                                      std::string_view answer_text = database_error_text,
                                      std::string_view log_message = "database error");

}  // namespace tarnwick
