#!/usr/bin/env bash
# shellcheck disable=SC2317  # the cleanup trap is called indirectly
# The alert rules select only series that the service really exports: the
# built binary runs on a throwaway database with its ops listener, answers a
# few requests that give every labelled family its samples (a code-500
# envelope included, from a table renamed away), and its /metrics is checked
# against deploy/prometheus/tarnwick-api-rules.yml by alert_rules_metrics.py.
# A copy of the rules with a misspelt metric must then fail the same check.
#
#   tests/deploy/alert_rules_metrics.sh BINARY    (ctest passes the built binary)
set -euo pipefail

binary=$(realpath "${1:?usage: alert_rules_metrics.sh PATH-TO-tarnwick-api}")
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)
repo=$(cd "$here/../.." && pwd -P)
rules=$repo/deploy/prometheus/tarnwick-api-rules.yml

say() { echo "alert_rules_metrics: $*" >&2; }
die() { say "$*"; exit 1; }

if [[ -z ${TEST_PG_URL_BASE:-} ]]; then
  say "TEST_PG_URL_BASE is not set; run through scripts/test"
  exit 77
fi
# shellcheck source=scripts/pg-cluster
source "$repo/scripts/pg-cluster"
# shellcheck source=tests/deploy/throwaway_database.sh
source "$here/throwaway_database.sh"

run_dir=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-rules.XXXXXX")
database="alert_rules_$$_$RANDOM"
service_pid=""
database_made=0
cleanup() {
  local status=$?
  trap - EXIT
  if [[ -n $service_pid ]]; then
    kill -INT "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  ((status == 0)) || { echo "--- service log"; tail -n 30 "$run_dir/service.log"; } >&2 || true
  ((database_made)) && throwaway_database_drop "$database"
  rm -rf -- "$run_dir"
  exit "$status"
}
trap cleanup EXIT

database_url=$(throwaway_database_create "$database" "$repo/sql")
database_made=1
port=$(pgc_free_port 24900)
ops_port=$(pgc_free_port $((port + 1)))
(
  cd "$run_dir"
  exec env -i PATH="$PATH" HOME="$run_dir" \
    ASAN_OPTIONS="${ASAN_OPTIONS:-}" UBSAN_OPTIONS="${UBSAN_OPTIONS:-}" LSAN_OPTIONS="${LSAN_OPTIONS:-}" \
    DATABASE_URL="$database_url" ADMIN_USERNAME=admin ADMIN_PASSWORD=alert-rules-password-0123 \
    PORT="$port" BIND_ADDR=127.0.0.1 OPS_BIND="127.0.0.1:$ops_port" \
    FILE_STORAGE_DIR="$run_dir/uploads" FILE_PUBLIC_BASE_URL="http://127.0.0.1:$port/files" \
    AUTH_COOKIE_SECURE=false DB_MAX_CONNECTIONS=4 "$binary"
) >"$run_dir/service.log" 2>&1 &
service_pid=$!
base=http://127.0.0.1:$port
for _ in $(seq 1 300); do
  curl -fsS -o /dev/null --max-time 2 "$base/health" 2>/dev/null && break
  kill -0 "$service_pid" 2>/dev/null || die "the service exited while starting"
  sleep 0.2
done
curl -fsS -o /dev/null --max-time 2 "$base/health" || die "the service did not answer /health within 60 s"

# Requests whose samples the rules select: API routes (the upload route, which
# the latency rule leaves out, too), envelopes of several codes.
api=$base/admin-api
curl -sS -o /dev/null "$api/system/auth/get-user-info"
curl -sS -o /dev/null -X POST "$api/infra/file/upload-url"
curl -sS -o /dev/null -X POST -H 'Content-Type: application/json' \
  --data '{"username":"admin","password":"wrong-password-0123"}' "$api/system/auth/login"
psql -X -q -v ON_ERROR_STOP=1 -d "$database_url" -c 'ALTER TABLE zem_app_category RENAME TO zem_app_category_gone' >/dev/null
answer=$(curl -sS "$api/admin/app-category/list-all")
[[ $answer == *'"code":500'* ]] || die "a missing table was not answered with code 500: $answer"

curl -fsS --max-time 5 "http://127.0.0.1:$ops_port/metrics" >"$run_dir/metrics.txt" || die "no /metrics from the ops listener"
python3 "$here/alert_rules_metrics.py" "$rules" "$run_dir/metrics.txt"

# The check itself: a misspelt metric and a wrong label value must fail it.
for change in 's/tarnwick_login_blocked_total/tarnwick_login_blocks_total/' 's/code="500"/status="500"/' \
    's|route=~"/admin-api/.+"|route=~"/api/.+"|'; do
  sed "$change" "$rules" >"$run_dir/broken.yml"
  cmp -s "$rules" "$run_dir/broken.yml" && die "the self-check '$change' changed nothing in the rules"
  if python3 "$here/alert_rules_metrics.py" "$run_dir/broken.yml" "$run_dir/metrics.txt" 2>/dev/null; then
    die "the check passed rules changed by '$change'"
  fi
done
say "ok"
