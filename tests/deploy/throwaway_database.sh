# shellcheck shell=bash
# Sourced by the deployment tests: one throwaway database on the cluster of
# TEST_PG_URL_BASE (scripts/test makes that cluster), with the schema, the
# indexes and the development rows of sql/.
#
#   throwaway_database_create NAME SQL_DIR   prints the database's URL
#   throwaway_database_drop NAME             no-op when it is gone

throwaway_database_create() {
  local name="$1" sql_dir="$2"
  psql -X -q -v ON_ERROR_STOP=1 -d "$TEST_PG_URL_BASE/postgres" -c "CREATE DATABASE $name" >/dev/null || return 1
  PGCLIENTENCODING=UTF8 psql -X -q -v ON_ERROR_STOP=1 -d "$TEST_PG_URL_BASE/$name" \
    -f "$sql_dir/schema.sql" -f "$sql_dir/indexes.sql" -f "$sql_dir/seed-dev.sql" >/dev/null || return 1
  echo "$TEST_PG_URL_BASE/$name"
}

throwaway_database_drop() {
  psql -X -q -d "$TEST_PG_URL_BASE/postgres" -c "DROP DATABASE IF EXISTS $1 WITH (FORCE)" >/dev/null 2>&1 ||
    echo "could not drop database $1" >&2
}
