#!/usr/bin/env bash
# The alert rules of deploy/prometheus/: valid for promtool, their unit tests
# (tarnwick-api-rules.test.yml) pass, and the example scrape configuration
# that loads them is valid too.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)
rules_dir=$(cd "$here/../../deploy/prometheus" && pwd -P)
command -v promtool >/dev/null || { echo "alert_rules: promtool is missing (Debian package prometheus)" >&2; exit 1; }

promtool check rules "$rules_dir/tarnwick-api-rules.yml"
(cd "$rules_dir" && promtool test rules tarnwick-api-rules.test.yml)

# The example names the rules where Prometheus keeps them; point it here.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-rules.XXXXXX")
trap 'rm -rf -- "$scratch"' EXIT
sed "s|/etc/prometheus/tarnwick-api-rules.yml|$rules_dir/tarnwick-api-rules.yml|" \
  "$rules_dir/prometheus.yml.example" >"$scratch/prometheus.yml"
grep -q "$rules_dir/tarnwick-api-rules.yml" "$scratch/prometheus.yml" ||
  { echo "alert_rules: prometheus.yml.example no longer loads /etc/prometheus/tarnwick-api-rules.yml" >&2; exit 1; }
promtool check config "$scratch/prometheus.yml"
echo "alert_rules: ok"
