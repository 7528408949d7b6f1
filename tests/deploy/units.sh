#!/usr/bin/env bash
# The shipped deployment files agree with each other: the unit's writable
# path is the settings' storage directory, the socket listens where the
# settings bind and where nginx's first upstream points, and it starts the
# shipped service. systemd-analyze then verifies both units offline (the
# binary replaced by /bin/true, the man page check left out), so a directive
# it does not know fails here rather than on a host.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)
deploy=$(cd "$here/../../deploy" && pwd -P)
service=$deploy/tarnwick-api.service
socket=$deploy/tarnwick-api.socket
settings=$deploy/api.env.example

fail() { echo "units: FAIL: $*" >&2; exit 1; }
value() { sed -n "s/^$1=//p" "$2"; }

[[ $(value ReadWritePaths "$service") == "$(value FILE_STORAGE_DIR "$settings")" ]] ||
  fail "ReadWritePaths=$(value ReadWritePaths "$service") of the unit is not FILE_STORAGE_DIR=$(value FILE_STORAGE_DIR "$settings")"
listen="$(value BIND_ADDR "$settings"):$(value PORT "$settings")"
[[ $(value ListenStream "$socket") == "$listen" ]] ||
  fail "the socket listens on $(value ListenStream "$socket"), the settings on $listen"
first_upstream=$(sed -n 's/^ *server \(127\.0\.0\.1:[0-9]*\).*/\1/p' "$deploy/nginx/tarnwick-api.conf" | head -n 1)
[[ $first_upstream == "$listen" ]] || fail "nginx's first upstream is $first_upstream, the service listens on $listen"
[[ $(value Service "$socket") == "$(basename "$service")" ]] || fail "the socket starts $(value Service "$socket")"
[[ $(value EnvironmentFile "$service" | head -n 1) == /etc/tarnwick/api.env ]] ||
  fail "the unit does not read /etc/tarnwick/api.env first"
for directive in Type=notify NotifyAccess=main KillSignal=SIGINT ExecStart=/usr/bin/tarnwick-api; do
  grep -qx "$directive" "$service" || fail "the unit lacks $directive"
done
grep -qx 'WatchdogSec=[0-9]*s' "$service" || fail "the unit has no WatchdogSec="
echo "units: the unit, the socket, the settings and the nginx site agree"

if ! command -v systemd-analyze >/dev/null; then
  echo "units: systemd-analyze is missing (package systemd): the units are not verified"
  exit 0
fi
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-units.XXXXXX")
trap 'rm -rf -- "$scratch"' EXIT
sed 's|^ExecStart=.*|ExecStart=/bin/true|' "$service" >"$scratch/tarnwick-api.service"
cp "$socket" "$scratch/"
if ! (cd "$scratch" && systemd-analyze verify --man=no tarnwick-api.service tarnwick-api.socket) \
    >"$scratch/verify.log" 2>&1 || grep -q . "$scratch/verify.log"; then
  cat "$scratch/verify.log" >&2
  fail "systemd-analyze verify complains about the units"
fi
echo "units: systemd-analyze verify: no complaint"
