#!/usr/bin/env bash
# Builds the rpcdata decoder fuzz target with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) and runs it:
#   lib/tarnel/protocol/fuzz/run.sh [seconds]      (default 300)
# The corpus is kept in build-fuzz/rpcdata-corpus, seeded with a few encodings.
set -euo pipefail
root=$(cd "$(dirname "$0")/../../../.." && pwd)
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
seconds=${1:-300}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_C_COMPILER=clang-14 \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer" \
  -DTARNEL_PROTOCOL_FUZZ=ON >/dev/null
cmake --build "$build" -j4 --target rpcdata_fuzz
corpus=$build/rpcdata-corpus
mkdir -p "$corpus"
# Seeds: a FromHall with a map entry, an ArgGetProp with packed ids, a
# ReplyOpData with a nested value, an unknown group.
printf '\x00\x08\x01\x22\x01s\x5a\x04\x08\x05\x10\x00' >"$corpus/fromhall"
printf '\x0c\x12\x03\x01\x02\x03\x1a\x04\x08\x01\x10\x02' >"$corpus/arggetprop"
printf '\x0f\x0a\x06\x08\x01\x12\x02\x08\x03' >"$corpus/replyopdata"
printf '\x10\xa3\x06\x08\x01\xa4\x06' >"$corpus/group"
"$build/lib/tarnel/protocol/rpcdata_fuzz" -max_total_time="$seconds" -print_final_stats=1 "$corpus"
