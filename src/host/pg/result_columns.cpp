// Finding result columns by name.

#include <libpq-fe.h>

#include "host/pg/result.hpp"

namespace tarnwick::pg {

int Result::column_number(std::string_view name) const {
  if (!res_) return -1;
  // Compared exactly: PQfnumber would fold the name like an SQL identifier.
  const int count = PQnfields(res_.get());
  for (int column = 0; column < count; ++column) {
    if (name == PQfname(res_.get(), column)) return column;
  }
  return -1;
}

}  // namespace tarnwick::pg
