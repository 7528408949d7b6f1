#pragma once
// Ownership of a raw libpq connection, and the error text libpq leaves on it.

#include <memory>
#include <string>

#include <libpq-fe.h>

#include "host/pg/types.hpp"

namespace tarnwick::pg {

struct PgConnFinish {
  void operator()(PGconn* conn) const { PQfinish(conn); }
};
using PgConnPtr = std::unique_ptr<PGconn, PgConnFinish>;

// libpq's current error message, without the trailing newline.
Error libpq_error(const PGconn* conn);

}  // namespace tarnwick::pg
