#!/usr/bin/env bash
# The example systemd unit (deploy/orvane-dispatch.service) scores what the deployment
# guide says it does under `systemd-analyze security`. Skips (77) without systemd-analyze.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
unit="$here/../deploy/orvane-dispatch.service"
command -v systemd-analyze >/dev/null || { echo "systemd_unit_test: systemd-analyze is missing; skipped"; exit 77; }
out="$(cd "$(dirname "$unit")" && systemd-analyze security --offline=true "$(basename "$unit")" 2>&1)" || true
score="$(echo "$out" | sed -n 's/.*Overall exposure level for orvane-dispatch.service: \([0-9.]*\).*/\1/p')"
[ -n "$score" ] || { echo "systemd_unit_test: no score: $out" >&2; exit 1; }
grep -q "rates it \*\*$score OK\*\*" "$here/../README.md" ||
  { echo "systemd_unit_test: the unit scores $score; dispatch/README.md says otherwise" >&2; exit 1; }
echo "systemd_unit_test: $score, as the guide says"
