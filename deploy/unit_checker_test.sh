#!/usr/bin/env bash
# The unit check (unit_test.sh) refuses each broken variant of the unit in
# the table below and accepts the unit as it is; so a unit that would leave
# the worker down is caught.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
check=$here/unit_test.sh
unit=$here/roomsub.service
tmp=$(mktemp -d /tmp/roomsub-unitcheck.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
failures=0

# case NAME EXPECTED_TEXT SED_SCRIPT: the unit edited by SED_SCRIPT must be
# refused, the check's output naming EXPECTED_TEXT.
case_refused() {
  local name=$1 want=$2 edit=$3 out
  mkdir -p "$tmp/$name"
  sed -e "$edit" "$unit" >"$tmp/$name/roomsub.service"
  if cmp -s "$unit" "$tmp/$name/roomsub.service"; then
    echo "FAIL [$name]: the edit changed nothing"; failures=$((failures + 1)); return
  fi
  if out=$("$check" "$tmp/$name/roomsub.service" 2>&1); then
    echo "FAIL [$name]: accepted"; failures=$((failures + 1))
  elif [[ $out != *"$want"* ]]; then
    echo "FAIL [$name]: refused, but not for \"$want\":"; echo "$out"; failures=$((failures + 1))
  else
    echo "ok [$name]"
  fi
}

case_refused restart-on-failure "Restart=on-failure" 's/^Restart=always/Restart=on-failure/'
case_refused restart-no "Restart=no" 's/^Restart=always/Restart=no/'
case_refused no-restart "Restart=:" '/^Restart=/d'
case_refused reset-restart "Restart=:" 's/^Restart=always/&\nRestart=/'
case_refused prevent-status-0 "RestartPreventExitStatus" 's/^Restart=always/&\nRestartPreventExitStatus=1 0/'
case_refused no-back-off "RestartSec=0" 's/^RestartSec=.*/RestartSec=0/'
case_refused default-start-limit "start limit 5 in 10s" 's/^RestartSec=.*/RestartSec=1s/;/^StartLimitIntervalSec=/d'
case_refused tight-start-limit "start limit 3 in 60s" 's/^StartLimitIntervalSec=.*/StartLimitIntervalSec=1min\nStartLimitBurst=3/'
case_refused endless-interval "infinity" 's/^StartLimitIntervalSec=.*/StartLimitIntervalSec=infinity/'
case_refused limit-in-service "[Unit]" 's/^Restart=always/&\nStartLimitBurst=3/'
case_refused start-limit-action "StartLimitAction=reboot" 's/^StartLimitIntervalSec=.*/&\nStartLimitAction=reboot/'
case_refused term-signal "KillSignal=SIGTERM" 's/^KillSignal=.*/KillSignal=SIGTERM/'
case_refused short-stop "TimeoutStopSec=40" 's/^TimeoutStopSec=.*/TimeoutStopSec=40/'
case_refused no-stop-timeout "TimeoutStopSec=:" '/^TimeoutStopSec=/d'
case_refused no-env-file "EnvironmentFile=:" '/^EnvironmentFile=/d'
case_refused optional-env-file "EnvironmentFile=-/etc" 's|^EnvironmentFile=|&-|'
case_refused host-in-unit "corvel_ip=apollo:8080" 's/^Environment=corvel_backup_dir=.*/&\nEnvironment=corvel_ip=apollo:8080/'
case_refused host-among-others "corvel_ip=10.0.0.5:8080" 's/^Environment=corvel_enable_local_cache=1/Environment=corvel_ip=10.0.0.5:8080 corvel_enable_local_cache=1/'
case_refused no-state-dir "StateDirectory=:" '/^StateDirectory=/d'
case_refused no-local-cache "corvel_enable_local_cache=:" '/^Environment=corvel_enable_local_cache=/d'
case_refused backup-elsewhere "not the state directory" 's|^Environment=corvel_backup_dir=.*|Environment=corvel_backup_dir=/tmp|'
case_refused environment-reset "corvel_enable_local_cache=:" 's/^Environment=roomsub_metrics_addr=.*/&\nEnvironment=/'
if command -v systemd-analyze >/dev/null 2>&1; then
  case_refused exposed "exposure" '/^DynamicUser=/d;/^ProtectSystem=/d;/^ProtectHome=/d;/^PrivateUsers=/d;/^SystemCallFilter=/d;/^CapabilityBoundingSet=/d;/^RestrictAddressFamilies=/d;/^PrivateDevices=/d'
  case_refused unknown-key "systemd-analyze verify" 's/^RestartSec=.*/&\nRestartSeconds=10/'
  case_refused bad-value "systemd-analyze verify" 's/^TimeoutStopSec=.*/TimeoutStopSec=soon/'
fi

if ! out=$("$check" "$unit" 2>&1); then
  echo "FAIL [as written]: refused:"; echo "$out"; failures=$((failures + 1))
else
  echo "ok [as written]"
fi
[ "$failures" -eq 0 ]
