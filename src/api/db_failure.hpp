#pragma once
// A failed database or storage call, logged once and answered: the one place
// that decides how loud the line is and what it carries. Nothing of the error
// reaches the client, who gets the failure's envelope.
//
// Who the failure is due to sets the level:
//   - the client left (the call was cancelled with its request): info, and
//     the line names the step in `during` only; nobody reads the answer;
//   - an outage the pool knows of (pg::Error::during_outage): debug; the pool
//     logs the outage's start and reports it as a whole, so one line per
//     request would repeat it thousands of times a minute;
//   - the caller (a value the database refused as data: SQLSTATE class 22,
//     such as a text longer than its column or a NUL byte): warn;
//   - the server (everything else, an unreadable value the database sent
//     included): error.
// Besides the message, the line carries the error's diagnostic in `e` and,
// for listings and searches only, the failed statement's text in `sql`.
//
// A cause outside the database travels as a pg::Error too: an unreadable
// value as pg::Error::bad_value(description), a storage step or another
// cause as pg::Error::outside_cause(description), and a value the caller sent
// that the call cannot use as api::refused_value(description) (the caller's
// fault, as the database's own class 22 is).

#include <string>
#include <string_view>

#include "api/envelope.hpp"
#include "api/failure.hpp"
#include "host/logging.hpp"
#include "host/pg/types.hpp"

namespace tarnwick::api {

enum class Blame { client_left, outage, caller, server };

Blame blame_of(const pg::Error& error);

pg::Error refused_value(std::string description);
log::Level level_of(Blame blame);

// What the log line of a failed call says besides the error.
struct CallLog {
  std::string_view what = "database error";  // the line's message
  std::string_view sql = {};                 // the failed statement, for listings and searches
};

api::Envelope failed_call(const pg::Error& error, Failure answer = failures::database_error, CallLog line = {});

}  // namespace tarnwick::api
