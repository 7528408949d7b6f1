#pragma once
// Names of the database layer for headers that only pass its values along
// (by reference, pointer or in a declaration): including this instead of
// host/pg/types.hpp or host/pg/pool.hpp keeps their includers from
// recompiling whenever those change.

#include <vector>

namespace tarnwick::pg {

class Pool;
class Result;
struct Error;
struct Param;
struct Jsonb;
using Params = std::vector<Param>;

}  // namespace tarnwick::pg
