#!/usr/bin/env bash
# shellcheck disable=SC2317  # the cleanup trap is called indirectly
# Three service processes behind nginx, configured from the shipped site file
# deploy/nginx/tarnwick-api.conf (ports, listen and TLS lines substituted, a
# third server line added like the others), sharing one throwaway database on
# TEST_PG_URL_BASE, with cached screen totals. tests/deploy/three_instances_checks.py
# then checks that the processes agree: wrong passwords spread over them
# block the next attempt on every one, and a screen created through one shows
# in the next search's total on the others at once.
#
#   tests/deploy/three_instances.sh BINARY      (ctest passes the built binary)
set -euo pipefail

binary=$(realpath "${1:?usage: two_instances.sh PATH-TO-tarnwick-api}")
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)
repo=$(cd "$here/../.." && pwd -P)
site_file=$repo/deploy/nginx/tarnwick-api.conf

say() { echo "three_instances: $*" >&2; }
die() { say "$*"; exit 1; }

if [[ -z ${TEST_PG_URL_BASE:-} ]]; then
  say "TEST_PG_URL_BASE is not set; run through scripts/test"
  exit 0
fi
[[ -x $binary ]] || die "no service binary at $binary"
command -v nginx >/dev/null || die "nginx is missing (scripts/install-deps installs nginx-light)"
command -v curl >/dev/null || die "curl is missing"
# shellcheck source=scripts/pg-cluster
source "$repo/scripts/pg-cluster"

run_dir=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-deploy.XXXXXX")
database="deploy_three_$$_$RANDOM"
database_url="$TEST_PG_URL_BASE/$database"
declare -A service_pid=()
nginx_pid=""
database_made=0

stop_pid() {
  local pid="$1" signal="$2" waited=0
  [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null || return 0
  kill "-$signal" "$pid" 2>/dev/null || true
  while kill -0 "$pid" 2>/dev/null && ((waited < 150)); do
    sleep 0.1
    waited=$((waited + 1))
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  stop_pid "$nginx_pid" QUIT
  for name in "${!service_pid[@]}"; do stop_pid "${service_pid[$name]}" INT; done
  if ((status != 0)); then
    for log in "$run_dir"/service-*.log "$run_dir/nginx/error.log"; do
      [[ -f $log ]] && { echo "--- tail of $log"; tail -n 30 "$log"; } >&2
    done
  fi
  if ((database_made)); then
    psql -X -q -d "$TEST_PG_URL_BASE/postgres" -c "DROP DATABASE IF EXISTS $database WITH (FORCE)" >/dev/null 2>&1 ||
      say "could not drop database $database"
  fi
  rm -rf -- "$run_dir"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# --- database ---------------------------------------------------------------
psql -X -q -v ON_ERROR_STOP=1 -d "$TEST_PG_URL_BASE/postgres" -c "CREATE DATABASE $database" >/dev/null
database_made=1
PGCLIENTENCODING=UTF8 psql -X -q -v ON_ERROR_STOP=1 -d "$database_url" \
  -f "$repo/sql/schema.sql" -f "$repo/sql/indexes.sql" -f "$repo/sql/seed-dev.sql" >/dev/null

# --- three service processes ------------------------------------------------
# Ports below the kernel's ephemeral range (32768 and up by default): inside it
# an outgoing connection can take a port between picking it and binding it.
port_a=$(pgc_free_port 25800)
port_b=$(pgc_free_port $((port_a + 1)))
port_c=$(pgc_free_port $((port_b + 1)))
nginx_port=$(pgc_free_port $((port_c + 1)))
admin_password=$(head -c 48 /dev/urandom | base64 -w0 | tr -dc 'A-Za-z0-9' | cut -c1-24)
storage=$run_dir/uploads
mkdir -p "$storage"

start_service() {
  local name="$1" port="$2" worker="$3"
  (
    cd "$run_dir"  # no .env of the checkout is read
    exec env -i PATH="$PATH" HOME="$run_dir" \
      ASAN_OPTIONS="${ASAN_OPTIONS:-}" UBSAN_OPTIONS="${UBSAN_OPTIONS:-}" LSAN_OPTIONS="${LSAN_OPTIONS:-}" \
      DATABASE_URL="$database_url" ADMIN_USERNAME=admin ADMIN_PASSWORD="$admin_password" \
      PORT="$port" BIND_ADDR=127.0.0.1 ID_WORKER_ID="$worker" \
      FILE_STORAGE_DIR="$storage" FILE_PUBLIC_BASE_URL="http://127.0.0.1:$nginx_port/files" \
      AUTH_COOKIE_SECURE=false IP_ALLOWLIST=192.0.2.1 DB_MAX_CONNECTIONS=8 \
      LISTING_TOTAL_CACHE_SECONDS=60 \
      "$binary"
  ) >"$run_dir/service-$name.log" 2>&1 &
  service_pid[$name]=$!
}

wait_for_health() {
  local what="$1" url="$2" pid="$3"
  for _ in $(seq 1 300); do
    curl -fsS -o /dev/null --max-time 2 "$url/health" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || die "$what exited while starting"
    sleep 0.2
  done
  die "$what did not answer $url/health within 60 s"
}

start_service a "$port_a" 4
start_service b "$port_b" 5
start_service c "$port_c" 6
wait_for_health "service a" "http://127.0.0.1:$port_a" "${service_pid[a]}"
wait_for_health "service b" "http://127.0.0.1:$port_b" "${service_pid[b]}"
wait_for_health "service c" "http://127.0.0.1:$port_c" "${service_pid[c]}"
for name in a b c; do
  for _ in $(seq 1 100); do
    grep -q "event channel listening" "$run_dir/service-$name.log" && break
    sleep 0.1
  done
  grep -q "event channel listening" "$run_dir/service-$name.log" || die "service $name never listened for events"
done

# --- nginx with the shipped site --------------------------------------------
mkdir -p "$run_dir/nginx"
python3 - "$site_file" "$nginx_port" "$port_a" "$port_b" "$port_c" >"$run_dir/nginx/site.conf" <<'PY'
import re, sys
path, listen_port, *ports = sys.argv[1:]
lines = open(path).read().splitlines()

def block(name):
    starts = [i for i, l in enumerate(lines) if l.strip().startswith(f"# >>> {name}")]
    ends = [i for i, l in enumerate(lines) if l.strip().startswith(f"# <<< {name}")]
    if len(starts) != 1 or len(ends) != 1 or ends[0] < starts[0]:
        sys.exit(f"{path}: the marked block '{name}' is missing or repeated")
    return starts[0], ends[0]

# Upstream: one server line per process, each like the site's first local
# one (its parameters kept), in its place.
s, e = block("instances")
servers = [i for i in range(s, e) if re.match(r"\s*server\s+127\.0\.0\.1:\d+", lines[i])]
if not servers:
    sys.exit(f"{path}: no local server line in the upstream")
model = lines[servers[0]]
for i in servers:
    lines[i] = ""
lines[servers[0]] = "\n".join(re.sub(r"127\.0\.0\.1:\d+", f"127.0.0.1:{port}", model) for port in ports)
# Plain HTTP on one local port instead of TLS and the redirect.
s, e = block("listen")
lines[s:e + 1] = [f"    listen 127.0.0.1:{listen_port};", "    server_name localhost;"]
s, e = block("tls")
del lines[s:e + 1]
s, e = block("plain http")
del lines[s:e + 1]
print("\n".join(lines))
PY
user_line=""
if [[ $(id -u) -eq 0 ]]; then user_line="user root;"; fi
cat >"$run_dir/nginx/nginx.conf" <<NGINX
$user_line
worker_processes 1;
pid $run_dir/nginx/nginx.pid;
error_log $run_dir/nginx/error.log info;
events { worker_connections 512; }
http {
  log_format upstreams '\$request_method \$uri \$status \$upstream_addr \$upstream_status';
  access_log $run_dir/nginx/access.log upstreams;
  client_body_temp_path $run_dir/nginx/body;
  proxy_temp_path $run_dir/nginx/proxy;
  fastcgi_temp_path $run_dir/nginx/fastcgi;
  uwsgi_temp_path $run_dir/nginx/uwsgi;
  scgi_temp_path $run_dir/nginx/scgi;
  include $run_dir/nginx/site.conf;
}
NGINX
nginx -t -q -e "$run_dir/nginx/error.log" -p "$run_dir/nginx" -c "$run_dir/nginx/nginx.conf" ||
  die "nginx refuses the configuration made from $site_file"
nginx -e "$run_dir/nginx/error.log" -p "$run_dir/nginx" -c "$run_dir/nginx/nginx.conf" \
  -g 'daemon off;' >"$run_dir/nginx/stdout.log" 2>&1 &
nginx_pid=$!
wait_for_health nginx "http://127.0.0.1:$nginx_port" "$nginx_pid"

# --- the checks -------------------------------------------------------------
say "services on $port_a, $port_b and $port_c, nginx on $nginx_port"
python3 "$here/three_instances_checks.py" \
  --proxy "http://127.0.0.1:$nginx_port" \
  --instance "a=http://127.0.0.1:$port_a" \
  --instance "b=http://127.0.0.1:$port_b" \
  --instance "c=http://127.0.0.1:$port_c" \
  --password "$admin_password" --database-url "$database_url" \
  --access-log "$run_dir/nginx/access.log"

for name in a b c; do
  stop_pid "${service_pid[$name]}" INT
  unset "service_pid[$name]"
done
grep -q "ERROR: AddressSanitizer\|runtime error:" "$run_dir"/service-*.log &&
  die "a sanitizer reported an error in a service log"
say "ok"
