#!/usr/bin/env bash
# shellcheck disable=SC2317  # the cleanup trap is called indirectly
# scripts/run prepares its local database in a checkout that the postgres user
# cannot reach: a copy of this checkout below a fresh mode-700 directory, as a
# clone below /root would be. Needs root (the server then runs as "postgres").
set -euo pipefail

source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd -P)

if [[ $(id -u) -ne 0 ]]; then
  echo "checkout_anywhere: not root, nothing to test (the cluster runs as ourselves)"
  exit 0
fi

fail() { echo "FAIL: $*" >&2; exit 1; }

jail=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-closed.XXXXXX")
chmod 700 "$jail"
checkout=$jail/tarnwick
cleanup() {
  if [[ -e $checkout/.dev/pg || -L $checkout/.dev/pg ]]; then
    (cd "$checkout" && scripts/pg-cluster remove .dev/pg) || echo "could not remove the cluster of $checkout" >&2
  fi
  # A cluster whose link an earlier step deleted on purpose.
  if [[ -n ${first_home:-} && -d $first_home ]]; then
    runuser -u postgres -- /usr/lib/postgresql/15/bin/pg_ctl -D "$first_home/data" -m fast stop >/dev/null 2>&1 || true
    rm -rf -- "$first_home"
  fi
  rm -rf -- "$jail"
}
trap cleanup EXIT

# The checkout's files as they are now (tracked and new, not ignored), so that
# uncommitted changes of the scripts are what runs.
mkdir "$checkout"
if git -C "$source_dir" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  (cd "$source_dir" && git ls-files -z -co --exclude-standard | grep -zv '/$' | tar --null -T - -cf -) |
    tar -C "$checkout" -xf -
else
  tar -C "$source_dir" --exclude='./build*' --exclude=./.dev --exclude=./.env --exclude=./wt -cf - . |
    tar -C "$checkout" -xf -
fi
rm -rf "$checkout/.dev" "$checkout/.env"
[[ -x $checkout/scripts/run ]] || fail "the copy has no scripts/run"

runuser -u postgres -- test -x "$checkout" && fail "postgres can reach $checkout: the test proves nothing"

cd "$checkout"
db_only() { env -u DATABASE_URL scripts/run --db-only 2>&1; }
answers() {
  scripts/pg-cluster psql .dev/pg -d tarnwick -At \
    -c "SELECT count(*) FROM system_users WHERE id=1 AND deleted=0" 2>&1
}
env_value() { sed -n "s/^$1=//p" .env; }

echo "== first run creates the cluster, the database and .env"
out=$(db_only) || { printf '%s\n' "$out"; fail "scripts/run --db-only failed"; }
printf '%s\n' "$out"
[[ -L .dev/pg ]] || fail ".dev/pg is not a link to a reachable directory"
home=$(readlink -f .dev/pg)
first_home=$home
[[ $home != "$jail"/* ]] || fail "the cluster stayed inside the closed directory: $home"
[[ $(stat -c '%U %a' "$home") == "postgres 700" ]] || fail "$home: owner and mode $(stat -c '%U %a' "$home")"
[[ $(answers) == 1 ]] || fail "the database does not answer with the administrator row: $(answers)"
[[ $(stat -c %a .env) == 600 ]] || fail ".env has mode $(stat -c %a .env)"
[[ $(env_value DATABASE_URL) == "$(scripts/pg-cluster url .dev/pg tarnwick)" ]] ||
  fail ".env names $(env_value DATABASE_URL), the cluster is at $(scripts/pg-cluster url .dev/pg tarnwick)"
password=$(env_value ADMIN_PASSWORD)
port=$(scripts/pg-cluster port .dev/pg)

echo "== a second run reuses cluster, data and .env"
scripts/pg-cluster psql .dev/pg -d tarnwick -c "CREATE TABLE kept_across_runs ()"
out=$(db_only) || { printf '%s\n' "$out"; fail "second scripts/run --db-only failed"; }
[[ $out != *creating* && $out != *loading* ]] || { printf '%s\n' "$out"; fail "the second run made things afresh"; }
[[ $(readlink -f .dev/pg) == "$home" && $(scripts/pg-cluster port .dev/pg) == "$port" ]] || fail "the cluster moved"
[[ $(env_value ADMIN_PASSWORD) == "$password" ]] || fail ".env was rewritten"
scripts/pg-cluster psql .dev/pg -d tarnwick -c "SELECT FROM kept_across_runs" >/dev/null || fail "the data was lost"

echo "== stop as the README says, then a run starts it again"
scripts/pg-cluster stop .dev/pg
scripts/pg-cluster status .dev/pg && fail "the cluster still runs after stop"
out=$(db_only) || { printf '%s\n' "$out"; fail "scripts/run --db-only after stop failed"; }
[[ $(answers) == 1 ]] || fail "the restarted database does not answer"

echo "== deleting .dev and .env (cluster still running) starts afresh"
rm -rf .dev .env
out=$(db_only) || { printf '%s\n' "$out"; fail "scripts/run --db-only after deleting .dev failed"; }
[[ $(answers) == 1 ]] || fail "the fresh database does not answer"
scripts/pg-cluster psql .dev/pg -d tarnwick -c "SELECT FROM kept_across_runs" >/dev/null 2>&1 &&
  fail "the old data survived deleting .dev"
[[ -f .env && $(env_value ADMIN_PASSWORD) != "$password" ]] || fail "no fresh .env"
home=$(readlink -f .dev/pg)

echo "== remove deletes the cluster and its link"
scripts/pg-cluster remove .dev/pg
[[ ! -e .dev/pg && ! -L .dev/pg ]] || fail ".dev/pg is still there"
[[ ! -e $home ]] || fail "$home is still there"
echo "checkout_anywhere: ok"
