#!/usr/bin/env bash
# thread_annotations_check.sh CXX SOURCE INCLUDE_DIR
# Compiles SOURCE with clang's -Wthread-safety and checks that each line
# marked "// expect: TEXT" draws a warning holding TEXT and that no other
# line draws one. Exits 1 with the difference otherwise.
set -uo pipefail
cxx=$1 src=$2 inc=$3
out=$("$cxx" -std=c++20 -fsyntax-only -Wthread-safety -I"$inc" "$src" 2>&1)
if grep -q ' error: ' <<<"$out"; then
  printf 'thread-safety check: %s does not compile:\n%s\n' "$src" "$out"
  exit 1
fi
got=$(sed -nE 's/^[^:]+:([0-9]+):[0-9]+: warning: (.*) \[-Wthread-safety[^]]*\]$/\1 \2/p' <<<"$out")
want=$(grep -n '// expect: ' "$src" | sed -E 's/^([0-9]+):.*\/\/ expect: (.*)$/\1 \2/')
status=0
while read -r line text; do
  if ! grep -qF "$line $text" <<<"$got"; then
    printf 'line %s: no warning "%s"\n' "$line" "$text"
    status=1
  fi
done <<<"$want"
while read -r line text; do
  [ -n "$line" ] || continue
  if ! grep -q "^$line " <<<"$want"; then
    printf 'line %s: unexpected warning "%s"\n' "$line" "$text"
    status=1
  fi
done <<<"$got"
[ "$status" = 0 ] && echo "thread-safety check: $(wc -l <<<"$want") expected warnings, no other"
exit "$status"
