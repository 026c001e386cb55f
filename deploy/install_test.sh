#!/usr/bin/env bash
# Installs the build into temporary prefixes, as `cmake --install` does for
# an operator (a prefix of its own) and for a package (DESTDIR staging,
# prefix /usr), and checks each tree:
#   - exactly the expected files, the worker executable and the same as
#     the one built, the other files the same as in the source tree;
#   - the installed unit's ExecStart names the installed worker, and the
#     unit differs from the source's in that line alone;
#   - the installed unit passes deploy/unit_test.sh (systemd-analyze verify
#     and security, where installed);
#   - the installed rules pass their installed tests (where promtool is).
#
#   deploy/install_test.sh CMAKE BUILD_DIR WORKER_BINARY
set -euo pipefail
cmake=$1 build=$2 built_worker=$3
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d /tmp/roomsub-install.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { printf 'FAIL [%s]: %s\n' "$case_name" "$*"; failures=$((failures + 1)); }

expected_files=(
  bin/roomsub
  lib/systemd/system/roomsub.service
  share/roomsub/roomsub.env
  share/roomsub/RUNBOOK.md
  share/roomsub/prometheus/roomsub-rules.yml
  share/roomsub/prometheus/roomsub-rules_test.yml
  share/roomsub/grafana/roomsub.json
)
# installed file -> its source, for the files installed as they are.
declare -A source_of=(
  [share/roomsub/roomsub.env]=$here/roomsub.env
  [share/roomsub/RUNBOOK.md]=$here/RUNBOOK.md
  [share/roomsub/prometheus/roomsub-rules.yml]=$here/prometheus/roomsub-rules.yml
  [share/roomsub/prometheus/roomsub-rules_test.yml]=$here/prometheus/roomsub-rules_test.yml
  [share/roomsub/grafana/roomsub.json]=$here/grafana/roomsub.json
)

# check_tree ROOT PREFIX: the tree installed for PREFIX, its files under
# ROOT$PREFIX (ROOT: the DESTDIR, empty for none).
check_tree() {
  local root=$1 prefix=$2 f listed want base=$1$2
  listed=$(cd "$base" && find . -type f | sed 's|^\./||' | sort)
  want=$(printf '%s\n' "${expected_files[@]}" | sort)
  [ "$listed" = "$want" ] || fail "installed files differ from the expected ones:"$'\n'"$(diff <(printf '%s\n' "$want") <(printf '%s\n' "$listed") || true)"
  if [ -n "$root" ] && [ "$(find "$root" -type f | wc -l)" != "$(find "$base" -type f | wc -l)" ]; then
    fail "files installed outside the prefix: $(find "$root" -type f -not -path "$base/*")"
  fi
  [ -x "$base/bin/roomsub" ] || fail "bin/roomsub is not executable"
  cmp -s "$base/bin/roomsub" "$built_worker" || fail "bin/roomsub is not the worker built in $build"
  for f in "${!source_of[@]}"; do
    cmp -s "$base/$f" "${source_of[$f]}" || fail "$f differs from ${source_of[$f]}"
  done
  local unit=$base/lib/systemd/system/roomsub.service exec_start
  exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
  [ "$exec_start" = "$prefix/bin/roomsub" ] || fail "ExecStart=$exec_start, the worker is installed as $prefix/bin/roomsub"
  local changed
  changed=$(diff "$here/roomsub.service" "$unit" | grep '^[<>]' | grep -v '^[<>] ExecStart=' || true)
  [ -z "$changed" ] || fail "the installed unit differs from the source's beyond ExecStart:"$'\n'"$changed"
  if ! out=$(bash "$here/unit_test.sh" "$unit" 2>&1); then
    fail "deploy/unit_test.sh refuses the installed unit:"$'\n'"$out"
  else
    printf '%s\n' "$out" | sed "s/^/  [$case_name] /"
  fi
  if command -v promtool >/dev/null 2>&1; then
    if ! out=$(cd / && promtool test rules "$base/share/roomsub/prometheus/roomsub-rules_test.yml" 2>&1); then
      fail "promtool test rules on the installed rules:"$'\n'"$out"
    else
      echo "  [$case_name] promtool test rules: passed"
    fi
  fi
}

# An operator's own prefix: the unit runs the worker from there.
case_name=prefix
"$cmake" --install "$build" --prefix "$tmp/opt/roomsub" >"$tmp/install.log" 2>&1 ||
  fail "cmake --install: $(cat "$tmp/install.log")"
check_tree "" "$tmp/opt/roomsub"
[ "$failures" -gt 0 ] || echo "ok [$case_name]"

# A package's staged install: files under DESTDIR, the unit naming /usr/bin.
case_name=destdir
before=$failures
DESTDIR=$tmp/stage "$cmake" --install "$build" --prefix /usr >"$tmp/install.log" 2>&1 ||
  fail "cmake --install: $(cat "$tmp/install.log")"
check_tree "$tmp/stage" /usr
[ "$failures" -gt "$before" ] || echo "ok [$case_name]"

[ "$failures" -eq 0 ]
