/*
 * Sorts a failed call by who caused it, and that choice sets how loudly it is logged. failed_call
 * takes the error through blame_of and level_of, then returns the envelope its caller picked.
 */
#include "api/db_failure.hpp"

#include <string>
#include <utility>

namespace tarnwick::api {

namespace {

// SQLSTATE class 22, data exception: the value bound was refused as data.
bool refused_as_data(const pg::Error& error) { return error.sqlstate.size() == 5 && error.sqlstate.starts_with("22"); }

}  // namespace

// The order of the checks matters: a cancelled call counts as client_left even during an outage,
// and a class 22 error during an outage is logged at debug, not warn.
Blame blame_of(const pg::Error& error) {
  if (error.kind == pg::ErrorKind::cancelled) return Blame::client_left;
  if (error.during_outage) return Blame::outage;
  if (refused_as_data(error)) return Blame::caller;
  return Blame::server;
}

// The class 22 code is what makes blame_of pick the caller; the outside kind alone would end as a
// server error.
pg::Error refused_value(std::string description) {
  // 22023: invalid_parameter_value, as the database would class it.
  return pg::Error{std::move(description), "22023", pg::ErrorKind::outside};
}

log::Level level_of(Blame blame) {
  switch (blame) {
    case Blame::client_left: return log::Level::info;
    case Blame::outage: return log::Level::debug;
    case Blame::caller: return log::Level::warn;
    case Blame::server: return log::Level::error;
  }
  return log::Level::error;
}

api::Envelope failed_call(const pg::Error& error, Failure answer, CallLog line) {
  const Blame blame = blame_of(error);
  if (blame == Blame::client_left) {
    log::info("database call cancelled: the client left", {{"during", std::string(line.what)}});
  } else if (line.sql.empty()) {
    log::write(level_of(blame), log::service_target, line.what, {{"e", error.debug()}});
  } else {
    log::write(level_of(blame), log::service_target, line.what, {{"e", error.debug()}, {"sql", std::string(line.sql)}});
  }
  return failed(answer);
}

}  // namespace tarnwick::api
