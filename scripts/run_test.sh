#!/usr/bin/env bash
# scripts/run on its own folder of the stack, with the binaries of BUILD_DIR:
#   1. a run killed without its teardown leaves its stack up; the next run
#      stops that stack by its pid files, starts clean (its SQL steps reach
#      its own MariaDB), and after a Ctrl-C leaves nothing behind; while it
#      is live, a third start refuses, names it, and leaves it working; at
#      its end it prints the notice the sample events sent;
#   2. a run whose terminal is closed (SIGHUP, writes failing) stops the
#      worker in order and tears the stack down;
#   3. a run whose output pipe is closed (`scripts/run | cat` and a Ctrl-C
#      to both) does the same;
#   4. a run started without a terminal by a shell without job control (so
#      SIGINT is ignored when it starts, as under a supervisor) is torn down
#      by SIGINT to its process group;
#   5. a build that fails to compile shows the compiler's error and starts
#      nothing (a small CMake tree of the same target names, one of them
#      broken).
# "Nothing behind" means no process has the run's folder on its command
# line, as its working directory or among its open files.
#
#   scripts/run_test.sh BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: run_test.sh BUILD_DIR}" && pwd)
for b in cmd/kafkasub/roomsub/roomsub devkit/configserver/configserver devkit/logsink/logsink \
    devkit/kafka/kafkacluster devkit/kafka/kafkapublish devkit/kafka/kafkaread; do
  [ -x "$build/$b" ] || { echo "missing $build/$b: build the tree first"; exit 1; }
done
tmp=$(mktemp -d /tmp/roomsub-runtest.XXXXXX)
stack=$tmp/stack
mkdir -p "$stack"
export roomsub_run_dir=$stack roomsub_run_build=0 BUILD_DIR=$build
# Job control: each run is a job of its own, in its own process group, with
# SIGINT at its default as on a terminal (a plain background job ignores it).
set -m
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# users_of DIR: "pid command" of every process that uses DIR.
users_of() {
  local pid candidates
  candidates=$({
    find /proc/[0-9]*/cwd -maxdepth 0 -lname "*$1*" 2>/dev/null
    find /proc/[0-9]*/fd -mindepth 1 -maxdepth 1 -lname "*$1*" 2>/dev/null
    grep -laF -- "$1" /proc/[0-9]*/cmdline 2>/dev/null
  } | cut -d/ -f3 | sort -un)
  # The finders themselves are gone by now; what still runs is a user.
  for pid in $candidates; do
    [ "$pid" != $$ ] || continue
    alive "$pid" || continue
    echo "$pid $(tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline" | cut -c1-120)"
  done
}

# alive PID: the process runs (an exited one that nobody reaped yet does not).
alive() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [ "${stat:0:1}" != Z ]
}

# until_true SECONDS CMD...: polls CMD every 0.1 s; fails after SECONDS.
until_true() {
  local deadline=$((SECONDS + $1))
  shift
  while ((SECONDS < deadline)); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  "$@"
}
has() { grep -qF -- "$2" "$1" 2>/dev/null; }
nothing_left() { [ -z "$(users_of "$stack")" ]; }

# stack_pids: every pid the run's pid files name.
stack_pids() {
  local f
  for f in "$stack"/pids/*.pid "$stack/mariadb/mysqld.pid" "$stack/redis/redis.pid"; do
    [ -f "$f" ] && awk '{print $1}' "$f"
  done
  return 0
}

# A failing test stops what it started, by the same pid files.
cleanup() {
  local status=$? p
  set +e
  for p in $(stack_pids); do kill -KILL "$p" 2>/dev/null; done
  "$root/scripts/servers" redis-stop "$stack/redis" >/dev/null 2>&1
  "$root/scripts/servers" mariadb-stop "$stack/mariadb" >/dev/null 2>&1
  for p in $(users_of "$stack" | awk '{print $1}'); do kill -KILL "$p" 2>/dev/null; done
  rm -rf "$tmp"
  exit "$status"
}
trap cleanup EXIT

# ready LOG: the run published the sample events and its worker handled them.
ready() { has "$1" "publishing deploy/sample-events.jsonl" && has "$stack/logsink.out" '"contents"'; }

# ended PID SECONDS: waits for the end of job PID; fails when it is still running.
ended() { until_true "$2" bash -c "! kill -0 $1 2>/dev/null"; }

echo "== 1. a killed run, then a clean one"
"$root/scripts/run" >"$tmp/a.out" 2>"$tmp/a.err" </dev/null &
a=$!
until_true 120 ready "$tmp/a.err" || { cat "$tmp/a.err"; fail "the first run did not get its events handled"; exit 1; }
mapfile -t left < <(stack_pids)
kill -KILL "$a"
wait "$a" 2>/dev/null || true
running=0
for p in "${left[@]}"; do alive "$p" && running=$((running + 1)); done
echo "the killed run left $running of ${#left[@]} processes running"
[ "$running" -eq "${#left[@]}" ] && [ "$running" -ge 6 ] || fail "the killed run should have left its stack up"

"$root/scripts/run" >"$tmp/b.out" 2>"$tmp/b.err" </dev/null &
b=$!
if until_true 120 ready "$tmp/b.err"; then
  for p in "${left[@]}"; do
    if alive "$p"; then fail "process $p of the killed run still runs: $(tr '\0' ' ' <"/proc/$p/cmdline")"; fi
  done

  # A third start while this run is live refuses, names its pid, and
  # leaves its stack up and working.
  mapfile -t live < <(stack_pids)
  status=0
  timeout 60 "$root/scripts/run" >"$tmp/c2.out" 2>"$tmp/c2.err" </dev/null || status=$?
  [ "$status" -eq 1 ] || fail "a start beside a live run ended with status $status, not 1"
  grep -qF "another run of $stack is live (pid $b)" "$tmp/c2.err" ||
    { cat "$tmp/c2.err"; fail "the refused start did not name the live run's pid $b"; }
  ! grep -qF "stopping the" "$tmp/c2.err" || fail "the refused start stopped something of the live run"
  for p in "${live[@]}"; do alive "$p" || fail "process $p of the live run ended when a second run was started"; done
  echo '{"flag":"2","uuid":"room-live","count":"5","club_friends_id":"3"}' | "$root/scripts/publish" ||
    fail "scripts/publish did not send to the live run"
  live_row() {
    [ "$(mariadb --defaults-file="$stack/client.cnf" -N club -e "SELECT count FROM pre_authorization_info WHERE uuid = 'room-live'" 2>/dev/null)" = 5 ]
  }
  until_true 60 live_row || fail "the live run did not handle an event published after the refused start"

  kill -INT "$b"
  ended "$b" 60 || fail "the second run did not end after SIGINT"
  status=0
  wait "$b" || status=$?
  [ "$status" -eq 0 ] || fail "the second run ended with status $status"
  has "$tmp/b.err" "worker ended with status 0" || fail "the second run's worker did not stop in order"
  grep -q '^| *1 | room-0001' "$tmp/b.err" || fail "the second run printed no handled events"
  # The sample dissolve by player 7, a manager of club 2 (an arena named
  # A1 managed by 20001), is the one notice; it is printed after the heading.
  notices=$(sed -n '/^run: notices sent to club_msg:$/,/^run: tearing/p' "$tmp/b.err" | sed '1d;$d')
  want='{"content":"竞技场[A1]管理员(7),解散了房间（123456）","ids":[20001],"title":"管理员解散房间"}'
  [ "$notices" = "$want" ] || fail "the second run printed the notices [$notices], not [$want]"
else
  fail "the second run did not get its events handled"
fi
if grep -F 'ERROR' "$tmp/b.err"; then fail "the second run reported an SQL error"; fi
until_true 15 nothing_left || { fail "the second run left processes behind:"; users_of "$stack"; }
# scripts/publish beside no live run (a pid file left naming a process that
# is not the cluster) says so instead of trying the dead address.
mkdir -p "$tmp/nostack/pids"
echo "$$ $build/devkit/kafka/kafkacluster" >"$tmp/nostack/pids/kafkacluster.pid"
echo 127.0.0.1:1 >"$tmp/nostack/kafka.out"
status=0
echo '{"flag":"1","uuid":"u"}' | roomsub_run_dir=$tmp/nostack timeout 30 "$root/scripts/publish" 2>"$tmp/p.err" || status=$?
{ [ "$status" -eq 1 ] && has "$tmp/p.err" "no run is up in $tmp/nostack"; } ||
  fail "scripts/publish with no run up ended with status $status: $(cat "$tmp/p.err")"

echo "== 2. the terminal closes"
# script(1) gives the run a terminal of its own; killing script(1) closes
# that terminal: SIGHUP to the run, and every later write to it fails.
: >"$stack/logsink.out"
if command -v script >/dev/null 2>&1; then
  SHELL=/bin/bash script -qfec "exec $root/scripts/run" "$tmp/c.tty" >/dev/null 2>&1 </dev/null &
  c=$!
  if until_true 120 ready "$tmp/c.tty"; then
    kill -KILL "$c"
    wait "$c" 2>/dev/null || true
    until_true 60 has "$stack/worker.out" "db close success!" || fail "the worker did not stop in order after the hang-up"
    until_true 30 nothing_left || { fail "the hung-up run left processes behind:"; users_of "$stack"; }
  else
    cat "$tmp/c.tty"
    fail "the run on a terminal did not get its events handled"
  fi
else
  echo "script(1) is not installed: the closed terminal is not tried"
fi

echo "== 3. the output pipe closes"
: >"$stack/logsink.out"
"$root/scripts/run" 2>"$tmp/d.err" </dev/null | cat >"$tmp/d.out" &
d=$!
pgid=$(ps -o pgid= -p "$d" | tr -d ' ')
if until_true 120 ready "$tmp/d.err"; then
  kill -INT -- "-$pgid"  # Ctrl-C: the run and the reader of its output
  ended "$d" 60 || fail "the piped run did not end after SIGINT"
  until_true 60 has "$tmp/d.err" "run: done" || fail "the piped run did not finish its teardown"
  has "$stack/worker.out" "db close success!" || fail "the worker did not stop in order after the pipe closed"
  until_true 30 nothing_left || { fail "the piped run left processes behind:"; users_of "$stack"; }
else
  cat "$tmp/d.err"
  fail "the piped run did not get its events handled"
fi

echo "== 4. SIGINT to the process group of a run without a terminal"
: >"$stack/logsink.out"
# `bash -c '... &'` starts the run as a shell without job control does,
# SIGINT ignored; setsid gives that shell and the run a process group of
# their own, with no terminal.
setsid bash -c '"$0" >"$1" 2>"$2" </dev/null & echo $! >"$3"; wait' \
  "$root/scripts/run" "$tmp/e.out" "$tmp/e.err" "$tmp/e.pid" </dev/null >/dev/null 2>&1 &
until_true 10 test -s "$tmp/e.pid" || fail "the unattended run did not start"
e=$(cat "$tmp/e.pid")
if until_true 120 ready "$tmp/e.err"; then
  pgid=$(ps -o pgid= -p "$e" | tr -d ' ')
  kill -INT -- "-$pgid"
  until_true 60 has "$tmp/e.err" "run: done" || fail "the unattended run did not tear down after SIGINT to its group"
  has "$tmp/e.err" "worker ended with status 0" || fail "the unattended run's worker did not stop in order"
  until_true 30 nothing_left || { fail "the unattended run left processes behind:"; users_of "$stack"; }
else
  cat "$tmp/e.err"
  fail "the unattended run did not get its events handled"
fi

echo "== 5. a compile error"
broken=$tmp/broken
mkdir -p "$broken/scripts"
cp "$root/scripts/run" "$root/scripts/setup" "$root/scripts/servers" "$broken/scripts/"
printf 'int main() { return 0; }\n' >"$broken/ok.cpp"
printf 'int main() { return run_fixture_undeclared_name; }\n' >"$broken/broken.cpp"
cat >"$broken/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.16)
project(broken_fixture CXX)
add_executable(roomsub broken.cpp)
foreach(t configserver logsink kafkacluster kafkapublish kafkaread)
  add_executable(${t} ok.cpp)
endforeach()
CMAKE
status=0
roomsub_run_build=1 roomsub_run_dir=$tmp/broken-stack BUILD_DIR=$broken/build \
  timeout 300 "$broken/scripts/run" >"$tmp/f.out" 2>"$tmp/f.err" </dev/null || status=$?
[ "$status" -ne 0 ] && [ "$status" -ne 124 ] || fail "the broken build's run ended with status $status"
grep -q "broken.cpp.*run_fixture_undeclared_name.*not declared" "$tmp/f.err" ||
  { cat "$tmp/f.err"; fail "the compiler's error was not shown"; }
grep -q '^\[[0-9]*/[0-9]*\] ' "$tmp/f.err" || fail "the build's progress was not shown"
has "$tmp/f.err" "the build in $broken/build failed" || fail "the run did not say that the build failed"
! has "$tmp/f.err" "MariaDB on" || fail "the run started its stack after a failed build"
[ -z "$(users_of "$tmp/broken-stack")" ] || { fail "the broken build's run left processes behind:"; users_of "$tmp/broken-stack"; }

[ "$failures" -eq 0 ] && echo "all clean"
[ "$failures" -eq 0 ]
