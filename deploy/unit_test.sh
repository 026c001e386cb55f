#!/usr/bin/env bash
# Checks the systemd unit of the worker:
#   - its restart settings: the worker ends with status 0 after a MySQL or
#     Redis failure at start-up, so only Restart=always brings it back; the
#     restarts are spaced out (RestartSec) and never run into the start
#     limit, however long the outage lasts;
#   - its stop signal (SIGINT starts the orderly stop) and a stop timeout
#     above 40 s: the worker's own bound on its stop (38 s) and a margin;
#   - its settings: the site's environment file, no host written into the
#     unit, the configuration backup in the state directory;
#   - `systemd-analyze verify` on it, where systemd-analyze is installed
#     (with ExecStart pointed at a stand-in executable when the program it
#     names is not installed); any warning it prints fails the check;
#   - `systemd-analyze security` on it, where installed: an exposure of at
#     most 2.5 ("OK" or better).
#
#   deploy/unit_test.sh [UNIT]     default: deploy/roomsub.service beside this script
set -euo pipefail
unit=${1:-$(cd "$(dirname "$0")" && pwd)/roomsub.service}
failures=0
fail() { printf 'FAIL: %s\n' "$*"; failures=$((failures + 1)); }

# setting SECTION KEY: the value systemd uses, the last assignment in the
# section (an empty assignment resets it); empty when unset.
setting() {
  awk -v section="[$1]" -v key="$2" '
    /^[[:space:]]*[#;]/ { next }
    /^[[:space:]]*\[/ { in_section = ($0 == section); next }
    in_section {
      eq = index($0, "=")
      if (eq == 0) next
      k = substr($0, 1, eq - 1); gsub(/[[:space:]]+/, "", k)
      if (k != key) next
      v = substr($0, eq + 1); sub(/^[[:space:]]+/, "", v); sub(/[[:space:]]+$/, "", v)
      value = v
    }
    END { print value }' "$unit"
}

# seconds TEXT: a systemd time span of whole seconds ("30", "30s", "2min",
# "1min 30s", "infinity") as a number of seconds; fails on anything else.
seconds() {
  local text=$1 total=0 n u
  if [ "$text" = infinity ]; then echo infinity; return 0; fi
  text=${text// /}
  [ -n "$text" ] || return 1
  while [ -n "$text" ]; do
    [[ $text =~ ^([0-9]+)([a-z]*)(.*)$ ]] || return 1
    n=${BASH_REMATCH[1]} u=${BASH_REMATCH[2]} text=${BASH_REMATCH[3]}
    case $u in
      "" | s | sec) total=$((total + n)) ;;
      m | min) total=$((total + n * 60)) ;;
      h | hr) total=$((total + n * 3600)) ;;
      *) return 1 ;;
    esac
  done
  echo "$total"
}

[ -f "$unit" ] || { echo "no unit file $unit"; exit 1; }

restart=$(setting Service Restart)
[ "$restart" = always ] || fail "Restart=$restart: a worker that ends with status 0 after a start-up failure is not restarted"

prevent=$(setting Service RestartPreventExitStatus)
for s in $prevent; do
  case $s in 0 | SUCCESS) fail "RestartPreventExitStatus=$prevent keeps a worker that ended with status 0 down" ;; esac
done

restart_sec=$(seconds "$(setting Service RestartSec)") || restart_sec=""
if [ -z "$restart_sec" ] || [ "$restart_sec" = infinity ] || [ "$restart_sec" -lt 1 ]; then
  fail "RestartSec=$(setting Service RestartSec): restarts need a back-off of at least a second"
fi

# The start limit: more than StartLimitBurst starts within
# StartLimitIntervalSec and systemd gives up on the unit for good. With a
# worker that fails at once, a start comes every RestartSec, so there are
# interval/RestartSec + 1 starts in any interval. systemd's defaults: 10 s, 5.
interval_text=$(setting Unit StartLimitIntervalSec)
interval=$(seconds "${interval_text:-10s}") || { fail "StartLimitIntervalSec=$interval_text is not a time span"; interval=0; }
burst=$(setting Unit StartLimitBurst)
burst=${burst:-5}
if [ -n "$(setting Service StartLimitIntervalSec)$(setting Service StartLimitBurst)" ]; then
  fail "start limits belong in [Unit]"
fi
action=$(setting Unit StartLimitAction)
if [ -n "$action" ] && [ "$action" != none ]; then fail "StartLimitAction=$action"; fi
if [ "$interval" = infinity ]; then
  fail "StartLimitIntervalSec=infinity: every start counts, the unit gives up after $burst"
elif [ "$interval" != 0 ] && [[ $restart_sec =~ ^[0-9]+$ ]] && [ "$restart_sec" -ge 1 ] &&
    [ $((interval / restart_sec + 1)) -gt "$burst" ]; then
  fail "start limit $burst in ${interval}s with RestartSec=${restart_sec}s: systemd gives up during a long outage"
fi

kill_signal=$(setting Service KillSignal)
[ "$kill_signal" = SIGINT ] || [ "$kill_signal" = INT ] || fail "KillSignal=$kill_signal: SIGINT starts the orderly stop"

stop_timeout=$(seconds "$(setting Service TimeoutStopSec)") || stop_timeout=""
if [ "$stop_timeout" != infinity ] && { [ -z "$stop_timeout" ] || [ "$stop_timeout" -le 40 ]; }; then
  fail "TimeoutStopSec=$(setting Service TimeoutStopSec): the worker's stop may take 38 s, systemd must not kill it sooner (keep it above 40 s)"
fi

exec_start=$(setting Service ExecStart)
[ -n "$exec_start" ] || fail "no ExecStart"

# environment NAME: the value the unit's Environment= lines give NAME (the
# last one wins; an empty Environment= resets them all); empty when unset.
environment() {
  awk -v name="$1" '
    /^[[:space:]]*[#;]/ { next }
    /^[[:space:]]*\[/ { in_service = ($0 == "[Service]"); next }
    in_service && /^[[:space:]]*Environment[[:space:]]*=/ {
      v = substr($0, index($0, "=") + 1); sub(/^[[:space:]]+/, "", v)
      if (v == "") { value = ""; next }
      n = split(v, words, /[[:space:]]+/)
      for (i = 1; i <= n; i++) {
        w = words[i]; gsub(/^"|"$/, "", w)
        if (index(w, name "=") == 1) value = substr(w, length(name) + 2)
      }
    }
    END { print value }' "$unit"
}

env_file=$(setting Service EnvironmentFile)
[ "$env_file" = /etc/roomsub/roomsub.env ] ||
  fail "EnvironmentFile=$env_file: the site's settings come from /etc/roomsub/roomsub.env"
for name in corvel_ip corvel_appid corvel_cluster corvel_namespaces; do
  [ -z "$(environment "$name")" ] || fail "Environment=$name=$(environment "$name"): the site's settings belong in $env_file, not in the unit"
done
state_dir=$(setting Service StateDirectory)
[ "$state_dir" = roomsub ] || fail "StateDirectory=$state_dir: the configuration backup needs /var/lib/roomsub"
[ "$(environment corvel_enable_local_cache)" = 1 ] ||
  fail "Environment=corvel_enable_local_cache=$(environment corvel_enable_local_cache): the backup is off"
[ "$(environment corvel_backup_dir)" = "/var/lib/$state_dir" ] ||
  fail "Environment=corvel_backup_dir=$(environment corvel_backup_dir): not the state directory /var/lib/$state_dir"

if command -v systemd-analyze >/dev/null 2>&1; then
  tmp=$(mktemp -d /tmp/roomsub-unit.XXXXXX)
  trap 'rm -rf "$tmp"' EXIT
  program=${exec_start%% *}
  if [ -x "$program" ]; then
    cp "$unit" "$tmp/$(basename "$unit")"
    how="as written"
  else
    # The stand-in takes the place of the program only; the rest is verified as written.
    printf '#!/bin/sh\nexit 0\n' >"$tmp/roomsub"
    chmod +x "$tmp/roomsub"
    awk -v program="$program" -v stand_in="$tmp/roomsub" '
      /^ExecStart=/ && index($0, "ExecStart=" program) == 1 { $0 = "ExecStart=" stand_in substr($0, length("ExecStart=" program) + 1) }
      { print }' "$unit" >"$tmp/$(basename "$unit")"
    how="$program not installed, a stand-in in its place"
  fi
  if ! out=$(systemd-analyze verify "$tmp/$(basename "$unit")" 2>&1) || [ -n "$out" ]; then
    fail "systemd-analyze verify: ${out:-non-zero status}"
  else
    echo "systemd-analyze verify: clean ($how)"
  fi
  # The overall exposure, 0.0 (least) to 10.0, from the offline review of
  # the unit file alone.
  out=$(cd "$tmp" && systemd-analyze security --offline=true --no-pager "$tmp/$(basename "$unit")" 2>&1) || true
  exposure=$(printf '%s\n' "$out" | sed -n 's/.*Overall exposure level for [^:]*: \([0-9][0-9.]*\) .*/\1/p')
  if [ -z "$exposure" ]; then
    fail "systemd-analyze security gave no exposure level: $out"
  elif awk -v e="$exposure" 'BEGIN { exit !(e > 2.5) }'; then
    fail "systemd-analyze security: exposure $exposure, above 2.5:"$'\n'"$(printf '%s\n' "$out" | grep '✗')"
  else
    echo "systemd-analyze security: exposure $exposure"
  fi
else
  echo "systemd-analyze is not installed: verify skipped, settings checked"
fi

if [ "$failures" -gt 0 ]; then
  echo "$unit: $failures problem(s)"
  exit 1
fi
echo "$unit: ok"
