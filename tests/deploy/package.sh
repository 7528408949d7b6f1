#!/usr/bin/env bash
# shellcheck disable=SC2317  # the cleanup trap is called indirectly
# The Debian package, end to end on this machine (root; no running systemd
# needed): scripts/package builds it; lintian finds no error; its paths,
# conffiles and computed dependencies are the expected ones; dpkg -i installs
# it (the user, the storage directory, the modes of the settings); the
# maintainer scripts run twice without harm; the shipped settings refuse to
# start; the installed binary answers --version and --check-config against a
# throwaway database and serves as the tarnwick user, sending its readiness,
# watchdog and stopping notifications from the main process (what the unit's
# Type=notify and NotifyAccess=main need); systemd-analyze accepts
# the installed units; an edited /etc/tarnwick/api.env survives a
# reinstallation and an upgrade that ships a changed one; dpkg -r and
# dpkg --purge remove what they should and keep the uploaded files; a
# reinstallation after a purge gets the files back. Whatever happens, the
# package is purged at the end and what the test made is removed.
#
#   tests/deploy/package.sh      (ctest runs it; label long)
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)
repo=$(cd "$here/../.." && pwd -P)
package=tarnwick-api
env_file=/etc/tarnwick/api.env
storage=/var/lib/tarnwick/uploads

say() { echo "package: $*" >&2; }
die() { say "FAIL: $*"; exit 1; }
check() { say "ok: $*"; }

if [[ $(id -u) -ne 0 ]]; then
  say "not root: the package cannot be installed, nothing to test"
  exit 0
fi
if [[ -z ${TEST_PG_URL_BASE:-} ]]; then
  say "TEST_PG_URL_BASE is not set; run through scripts/test"
  exit 77
fi
for tool in dpkg-deb lintian curl psql; do
  command -v "$tool" >/dev/null || die "$tool is missing (scripts/install-deps installs it)"
done
# The test installs and purges the package: it must not meet a real
# installation, whose settings and user a purge would delete.
if dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null | grep -qv '^not-installed$'; then
  die "$package is installed on this machine; the test would remove it (dpkg --purge $package first)"
fi
getent passwd tarnwick >/dev/null && die "a user tarnwick exists; the test's purge would delete it"
[[ -e /etc/tarnwick ]] && die "/etc/tarnwick exists; the test's purge would delete it"
[[ -e /var/lib/tarnwick ]] && die "/var/lib/tarnwick exists; the test must not touch it"

# shellcheck source=scripts/pg-cluster
source "$repo/scripts/pg-cluster"
# shellcheck source=tests/deploy/throwaway_database.sh
source "$here/throwaway_database.sh"

run_dir=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-package.XXXXXX")
chmod 755 "$run_dir"
database="package_$$_$RANDOM"
database_made=0
service_pid=""
# useradd --system takes the highest free number: this user holds one above
# tarnwick's until the first purge, so that a reinstallation that ignored the
# kept files' owner would get another number.
squatter=tarnwick-test-squatter
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  if [[ -n $service_pid ]]; then
    kill -INT "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  if [[ -n ${notify_pid:-} ]]; then
    kill "$notify_pid" 2>/dev/null || true
    wait "$notify_pid" 2>/dev/null || true
  fi
  if dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null | grep -qv '^not-installed$'; then
    dpkg --purge "$package" >"$run_dir/cleanup-purge.log" 2>&1 || { say "could not purge $package"; cat "$run_dir/cleanup-purge.log" >&2; }
  fi
  # The purge keeps the uploads on purpose; this machine had none.
  rm -rf -- /var/lib/tarnwick
  getent passwd tarnwick >/dev/null && userdel tarnwick
  getent group tarnwick >/dev/null && groupdel tarnwick
  getent passwd "$squatter" >/dev/null && userdel "$squatter"
  getent group "$squatter" >/dev/null && groupdel "$squatter"
  ((database_made)) && throwaway_database_drop "$database"
  if ((status != 0)) && [[ -f $run_dir/service.log ]]; then
    { echo "--- tail of the service log"; tail -n 30 "$run_dir/service.log"; } >&2
  fi
  rm -rf -- "$run_dir"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

installed() { dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null | grep -qx installed; }

# dpkg -i, failing with a clear message when a dependency is missing (the
# test machine has them all: scripts/install-deps).
install_package() {
  local deb="$1"
  shift
  if ! dpkg "$@" -i "$deb" </dev/null >"$run_dir/dpkg.log" 2>&1; then
    cat "$run_dir/dpkg.log" >&2
    if grep -q "dependency problems" "$run_dir/dpkg.log"; then
      die "dpkg -i: missing dependencies of $package (install them: apt-get install $(dpkg-deb -f "$deb" Depends))"
    fi
    die "dpkg -i $deb failed"
  fi
}

# The settings as systemd's EnvironmentFile= reads them (no quotes in ours).
settings_of() { grep -E '^[A-Za-z_][A-Za-z0-9_]*=' "$1"; }

# Runs the installed binary as the service does: the tarnwick user, only the
# settings of the file, in a directory without a .env. setpriv executes it in
# place, so that the process started in the background is the binary itself
# (a signal reaches it, not a shell that ignores SIGINT).
run_as_service() {
  local file="$1"
  shift
  local settings=()
  mapfile -t settings < <(settings_of "$file")
  cd /
  exec setpriv --reuid=tarnwick --regid=tarnwick --init-groups --inh-caps=-all \
    env -i PATH=/usr/bin:/bin "${settings[@]}" "${manager_env[@]}" /usr/bin/tarnwick-api "$@"
}
# What systemd adds to the environment of a Type=notify service (set below).
manager_env=()

getent passwd "$squatter" >/dev/null && die "a user $squatter exists (left by an earlier run?)"
useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$squatter"

# --- build and inspect ------------------------------------------------------
say "building the package (scripts/package)"
deb=$("$repo/scripts/package" --output "$run_dir" 2>"$run_dir/package.log" | tail -n 1) ||
  { tail -n 40 "$run_dir/package.log" >&2; die "scripts/package failed"; }
version=$(sed -n 's/^project(tarnwick_api VERSION \([0-9.]*\) .*/\1/p' "$repo/CMakeLists.txt")
[[ $deb == "$run_dir/${package}_${version}_$(dpkg --print-architecture).deb" && -f $deb ]] ||
  die "scripts/package made '$deb', not ${package}_${version}_$(dpkg --print-architecture).deb"
check "built $(basename "$deb")"

lintian_status=0
lintian --fail-on error --tag-display-limit 0 "$deb" >"$run_dir/lintian.log" 2>&1 || lintian_status=$?
grep -v 'running with root privileges' "$run_dir/lintian.log" >&2 || true
((lintian_status == 0)) || die "lintian reports errors"
check "lintian: no errors"

dpkg-deb --contents "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$run_dir/contents"
for path in /usr/bin/tarnwick-api /lib/systemd/system/tarnwick-api.service \
    /lib/systemd/system/tarnwick-api@.service /lib/systemd/system/tarnwick-api.socket \
    /etc/tarnwick/api.env /usr/share/tarnwick-api/sql/schema.sql /usr/share/tarnwick-api/sql/indexes.sql \
    /usr/share/tarnwick-api/sql/seed-dev.sql /usr/share/doc/tarnwick-api/copyright \
    /usr/share/doc/tarnwick-api/changelog.gz /usr/share/doc/tarnwick-api/examples/nginx/tarnwick-api.conf \
    /usr/share/doc/tarnwick-api/examples/prometheus/tarnwick-api-rules.yml \
    /usr/share/doc/tarnwick-api/examples/prometheus/prometheus.yml.example /usr/share/man/man1/tarnwick-api.1.gz; do
  grep -qx "$path" "$run_dir/contents" || die "the package lacks $path"
done
# Shipped, the storage directory would be deleted by dpkg -r with the files.
if grep -q '^/var/' "$run_dir/contents"; then die "the package ships below /var: $(grep '^/var/' "$run_dir/contents")"; fi
[[ $(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles) == "$env_file" ]] ||
  die "the conffiles are not exactly $env_file"
depends=$(dpkg-deb -f "$deb" Depends)
[[ $depends == *libpq5* && $depends == *libc6* ]] || die "Depends lacks the linked libraries: $depends"
check "contents, conffiles and Depends ($depends)"

# --- install ------------------------------------------------------------------
install_package "$deb"
installed || die "$package is not installed after dpkg -i"
[[ $(getent passwd tarnwick | cut -d: -f7) == /usr/sbin/nologin ]] || die "no system user tarnwick with nologin"
[[ $(stat -c '%U:%G %a' "$storage") == "tarnwick:tarnwick 750" ]] || die "$storage is $(stat -c '%U:%G %a' "$storage")"
[[ $(stat -c '%U:%G %a' /etc/tarnwick) == "root:tarnwick 750" ]] || die "/etc/tarnwick is $(stat -c '%U:%G %a' /etc/tarnwick)"
[[ $(stat -c '%U:%G %a' "$env_file") == "root:tarnwick 640" ]] || die "$env_file is $(stat -c '%U:%G %a' "$env_file")"
cmp -s "$env_file" "$repo/deploy/api.env.example" || die "$env_file is not deploy/api.env.example"
check "installed: user, storage directory and settings with their modes"

# Maintainer scripts run again (dpkg does after an interrupted run): no error,
# nothing changed.
before=$(stat -c '%U:%G %a' "$storage" /etc/tarnwick "$env_file"; getent passwd tarnwick)
DPKG_MAINTSCRIPT_PACKAGE=$package DPKG_MAINTSCRIPT_NAME=postinst \
  "/var/lib/dpkg/info/$package.postinst" configure "$version" || die "postinst configure failed on a second run"
after=$(stat -c '%U:%G %a' "$storage" /etc/tarnwick "$env_file"; getent passwd tarnwick)
[[ $before == "$after" ]] || die "a second postinst run changed: $before -> $after"
check "postinst is idempotent"

# The shipped settings leave out the required values: no start until edited.
status=0
(run_as_service "$env_file") >"$run_dir/unedited.log" 2>&1 || status=$?
((status != 0)) || die "the service started with the unedited settings"
grep -q "DATABASE_URL is required" "$run_dir/unedited.log" ||
  die "the unedited settings did not stop it for DATABASE_URL: $(cat "$run_dir/unedited.log")"
check "unedited settings refuse to start (status $status)"

# --- the installed units ----------------------------------------------------------
if command -v systemd-analyze >/dev/null; then
  # Offline: it reads the unit files, checks the commands exist and the
  # directives parse. The template is checked through an instance.
  if ! (cd / && systemd-analyze verify /lib/systemd/system/tarnwick-api.service \
      /lib/systemd/system/tarnwick-api.socket tarnwick-api@1.service) >"$run_dir/verify.log" 2>&1; then
    cat "$run_dir/verify.log" >&2
    die "systemd-analyze verify rejects the installed units"
  fi
  if grep -i 'tarnwick' "$run_dir/verify.log" >&2; then die "systemd-analyze verify warns about the units"; fi
  check "systemd-analyze verify: the service, the template and the socket"
else
  say "SKIP: systemd-analyze is missing (package systemd): the units are not verified"
fi

# --- configure and run ------------------------------------------------------------
database_url=$(throwaway_database_create "$database" /usr/share/tarnwick-api/sql)
database_made=1
port=$(pgc_free_port 25100)
admin_password=$(head -c 48 /dev/urandom | base64 -w0 | tr -dc 'A-Za-z0-9' | cut -c1-24)
sed -i -e "s|^#DATABASE_URL=.*|DATABASE_URL=$database_url|" -e "s|^#ADMIN_PASSWORD=.*|ADMIN_PASSWORD=$admin_password|" \
  -e "s|^PORT=.*|PORT=$port|" -e "s|^FILE_PUBLIC_BASE_URL=.*|FILE_PUBLIC_BASE_URL=http://127.0.0.1:$port/files|" \
  -e "s|^AUTH_COOKIE_SECURE=.*|AUTH_COOKIE_SECURE=false|" "$env_file"
echo "# edited by tests/deploy/package.sh" >>"$env_file"
edited_sum=$(md5sum <"$env_file")

knows_systemd=0
version_output=$(cd / && env -i PATH=/usr/bin:/bin timeout 20 /usr/bin/tarnwick-api --version 2>&1) && version_status=0 ||
  version_status=$?
if [[ $version_output != "tarnwick-api "* && $version_output == *"Error:"* ]]; then
  say "SKIP: this build of tarnwick-api does not know --version (it tried to start: ${version_output%%$'\n'*});"
  say "SKIP: --version, --check-config and the systemd notifications are not checked"
else
  ((version_status == 0)) || die "--version exited $version_status: $version_output"
  [[ ${version_output%%$'\n'*} =~ ^tarnwick-api\ $version\ \([0-9a-z]+\)$ ]] ||
    die "--version's first line is '${version_output%%$'\n'*}', not 'tarnwick-api $version (COMMIT)'"
  check "--version: ${version_output%%$'\n'*}"
  knows_systemd=1

  status=0
  (run_as_service "$env_file" --check-config) >"$run_dir/check.log" 2>&1 || status=$?
  cat "$run_dir/check.log" >&2
  ((status == 0)) || die "--check-config exited $status with the edited settings"
  (($(wc -l <"$run_dir/check.log") >= 3)) || die "--check-config printed fewer than three check lines"
  sed "s|^DATABASE_URL=.*|DATABASE_URL=$TEST_PG_URL_BASE/${database}_missing|" "$env_file" >"$run_dir/wrong.env"
  chmod 644 "$run_dir/wrong.env"
  status=0
  (run_as_service "$run_dir/wrong.env" --check-config) >"$run_dir/check-wrong.log" 2>&1 || status=$?
  ((status == 1)) || die "--check-config exited $status for a missing database (expected 1): $(cat "$run_dir/check-wrong.log")"
  check "--check-config: 0 with the edited settings, 1 for a missing database"
fi

# The installed binary serves as the tarnwick user and may write the
# storage directory. A binary that knows systemd gets a notification socket
# and a watchdog interval, as the unit's Type=notify and WatchdogSec= give it.
notify_pid=""
if ((knows_systemd)); then
  notify_name="tarnwick-package-test-$$"
  python3 "$here/notify_receiver.py" "$notify_name" 60 >"$run_dir/notify.log" 2>&1 &
  notify_pid=$!
  for _ in $(seq 1 50); do grep -q listening "$run_dir/notify.log" && break; sleep 0.1; done
  grep -q listening "$run_dir/notify.log" || die "the notification receiver did not start"
  manager_env=("NOTIFY_SOCKET=@$notify_name" WATCHDOG_USEC=1000000)
fi
(run_as_service "$env_file") >"$run_dir/service.log" 2>&1 &
service_pid=$!
manager_env=()
for _ in $(seq 1 150); do
  curl -fsS -o /dev/null --max-time 2 "http://127.0.0.1:$port/health" 2>/dev/null && break
  kill -0 "$service_pid" 2>/dev/null || die "the installed service exited while starting"
  sleep 0.2
done
[[ $(curl -fsS --max-time 2 "http://127.0.0.1:$port/health") == ok ]] || die "the installed service does not answer /health"
if ((knows_systemd)); then
  for _ in $(seq 1 100); do grep -q ' WATCHDOG=1$' "$run_dir/notify.log" && break; sleep 0.1; done
fi
main_pid=$service_pid
kill -INT "$service_pid"
status=0
wait "$service_pid" || status=$?
service_pid=""
((status == 0)) || die "the installed service ended with $status after SIGINT"
if ((knows_systemd)); then
  wait "$notify_pid" || die "no STOPPING=1 reached the notification socket: $(cat "$run_dir/notify.log")"
  notify_pid=""
  for line in READY=1 WATCHDOG=1 STOPPING=1; do
    grep -q " $line$" "$run_dir/notify.log" || die "no $line reached the notification socket: $(cat "$run_dir/notify.log")"
  done
  # NotifyAccess=main: systemd drops what any other process sends.
  if grep -v -e '^listening$' -e "^$main_pid " "$run_dir/notify.log" >&2; then
    die "notifications came from a process other than the main one ($main_pid)"
  fi
  check "notifications as the unit expects: READY=1, WATCHDOG=1, STOPPING=1, all from the main process"
fi
runuser -u tarnwick -- sh -c "mkdir -p $storage/2027/01 && echo kept >$storage/2027/01/kept.txt" ||
  die "the user tarnwick cannot write $storage"
check "the installed service serves as tarnwick and drains on SIGINT"

# --- the edited settings survive ----------------------------------------------------
install_package "$deb"
[[ $(md5sum <"$env_file") == "$edited_sum" ]] || die "reinstalling the same package changed the edited $env_file"
check "reinstallation keeps the edited settings"

# An upgrade whose shipped settings changed too: unattended (keep the local
# file), as apt does with --force-confold; the new one is put beside it.
upgrade_tree=$run_dir/upgrade
dpkg-deb -R "$deb" "$upgrade_tree"
sed -i "s/^Version: .*/Version: $version+test1/" "$upgrade_tree/DEBIAN/control"
echo "#NEW_SETTING_OF_THE_UPGRADE=1" >>"$upgrade_tree/etc/tarnwick/api.env"
dpkg-deb --root-owner-group -Zxz --build "$upgrade_tree" "$run_dir/upgrade.deb" >/dev/null
install_package "$run_dir/upgrade.deb" --force-confdef --force-confold
[[ $(dpkg-query -W -f='${Version}' "$package") == "$version+test1" ]] || die "the upgrade was not installed"
[[ $(md5sum <"$env_file") == "$edited_sum" ]] || die "the upgrade changed the edited $env_file"
grep -q NEW_SETTING_OF_THE_UPGRADE "$env_file.dpkg-dist" || die "the upgrade's settings were not put in $env_file.dpkg-dist"
[[ $(stat -c '%U:%G %a' "$env_file") == "root:tarnwick 640" ]] || die "after the upgrade $env_file is $(stat -c '%U:%G %a' "$env_file")"
check "an upgrade keeps the edited settings (the new ones in api.env.dpkg-dist)"

# --- remove and purge --------------------------------------------------------------
dpkg -r "$package" >"$run_dir/remove.log" 2>&1 || { cat "$run_dir/remove.log" >&2; die "dpkg -r failed"; }
[[ ! -e /usr/bin/tarnwick-api && ! -e /lib/systemd/system/tarnwick-api.service ]] || die "dpkg -r left the binary or the unit"
[[ -f $env_file ]] || die "dpkg -r removed the settings (only a purge should)"
getent passwd tarnwick >/dev/null || die "dpkg -r removed the user (only a purge should)"
[[ -f $storage/2027/01/kept.txt ]] || die "dpkg -r removed uploaded files"
check "dpkg -r: program gone, settings, user and uploads kept"

uid=$(id -u tarnwick)
dpkg --purge "$package" >"$run_dir/purge.log" 2>&1 || { cat "$run_dir/purge.log" >&2; die "dpkg --purge failed"; }
! getent passwd tarnwick >/dev/null || die "the purge left the user tarnwick"
! getent group tarnwick >/dev/null || die "the purge left the group tarnwick"
[[ ! -e /etc/tarnwick ]] || die "the purge left /etc/tarnwick: $(ls -A /etc/tarnwick)"
[[ $(cat "$storage/2027/01/kept.txt") == kept ]] || die "the purge removed uploaded files"
check "dpkg --purge: user and settings gone, uploads kept"

# Installed again, the user takes back the number that owns the files.
userdel "$squatter"
getent group "$squatter" >/dev/null && groupdel "$squatter"
install_package "$deb"
[[ $(id -u tarnwick) == "$uid" ]] || die "after a purge the new user tarnwick has uid $(id -u tarnwick), the files $uid"
[[ $(stat -c %U "$storage/2027/01/kept.txt") == tarnwick ]] || die "the kept files are not the new user's"
dpkg --purge "$package" >"$run_dir/purge.log" 2>&1 || { cat "$run_dir/purge.log" >&2; die "the second purge failed"; }
check "a reinstallation after a purge owns the kept uploads again"
say "ok"
