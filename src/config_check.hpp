#pragma once
// tarnwick-api --check-config: the start-up checks without serving. Reads
// the settings (.env and the environment) and creates the storage directory
// when it is missing, as start-up does, connects to the database, checks
// the administrator's row and the indexes of sql/indexes.sql, and that the
// storage directory is writable. Writes nothing to the database: foreign
// sessions are not revoked, indexes are not created.
//
// One line per check on standard output, "ok   <check>" or
// "FAIL <check>: <reason>", with the passwords of the settings masked in
// every reason. Checks that need an earlier one (the database ones need the
// settings and a connection) are left out when it failed.

namespace tarnwick {

// The process's exit status: 0 when every check passed, else 1.
int run_config_check();

}  // namespace tarnwick
