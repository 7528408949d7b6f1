#!/usr/bin/env bash
# Two service processes behind nginx (set up by instances_lib.sh), sharing one
# database and one storage directory. tests/deploy/two_instances_checks.py then
# signs in, refreshes, uploads, races refreshes across both processes, compares
# the ids both processes write, and interrupts one process under a steady
# stream of reads.
#
#   tests/deploy/two_instances.sh BINARY      (ctest passes the built binary)
set -euo pipefail

label=two_instances
binary="${1:?usage: two_instances.sh PATH-TO-tarnwick-api}"
# shellcheck source=tests/deploy/instances_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/instances_lib.sh"

worker_a=3
worker_b=17
pick_ports 24800 a b
start_service a "$worker_a"
start_service b "$worker_b"
wait_for_services a b
start_nginx a b

# --- the checks -------------------------------------------------------------
say "services on ${port[a]} (worker $worker_a) and ${port[b]} (worker $worker_b), nginx on $nginx_port"
python3 "$here/two_instances_checks.py" \
  --proxy "http://127.0.0.1:$nginx_port" \
  --instance "a=http://127.0.0.1:${port[a]},$worker_a,${service_pid[a]}" \
  --instance "b=http://127.0.0.1:${port[b]},$worker_b,${service_pid[b]}" \
  --password "$admin_password" --database-url "$database_url" \
  --storage "$storage" --access-log "$run_dir/nginx/access.log" \
  --interrupt a

# The interrupted process drained and ended by itself with status 0.
status=0
wait "${service_pid[a]}" || status=$?
unset 'service_pid[a]'
((status == 0)) || die "service a ended with status $status after SIGINT (expected 0)"
no_sanitizer_reports
say "ok"
