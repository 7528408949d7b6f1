#!/usr/bin/env bash
# Three service processes behind nginx (set up by instances_lib.sh; the third
# server line is added like the others), sharing one database, with cached
# screen totals. tests/deploy/three_instances_checks.py then checks that the
# processes agree: wrong passwords spread over them block the next attempt on
# every one, and a screen created through one shows in the next search's total
# on the others at once.
#
#   tests/deploy/three_instances.sh BINARY      (ctest passes the built binary)
set -euo pipefail

label=three_instances
binary="${1:?usage: three_instances.sh PATH-TO-tarnwick-api}"
# shellcheck source=tests/deploy/instances_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/instances_lib.sh"

pick_ports 25800 a b c
start_service a 4 LISTING_TOTAL_CACHE_SECONDS=60
start_service b 5 LISTING_TOTAL_CACHE_SECONDS=60
start_service c 6 LISTING_TOTAL_CACHE_SECONDS=60
wait_for_services a b c
# A write's news reaches a process only once it listens on the event channel.
for name in a b c; do
  for _ in $(seq 1 100); do
    grep -q "event channel listening" "$run_dir/service-$name.log" && break
    sleep 0.1
  done
  grep -q "event channel listening" "$run_dir/service-$name.log" || die "service $name never listened for events"
done
start_nginx a b c

# --- the checks -------------------------------------------------------------
say "services on ${port[a]}, ${port[b]} and ${port[c]}, nginx on $nginx_port"
python3 "$here/three_instances_checks.py" \
  --proxy "http://127.0.0.1:$nginx_port" \
  --instance "a=http://127.0.0.1:${port[a]}" \
  --instance "b=http://127.0.0.1:${port[b]}" \
  --instance "c=http://127.0.0.1:${port[c]}" \
  --password "$admin_password" --database-url "$database_url" \
  --access-log "$run_dir/nginx/access.log"

for name in a b c; do
  stop_pid "${service_pid[$name]}" INT
  unset "service_pid[$name]"
done
no_sanitizer_reports
say "ok"
