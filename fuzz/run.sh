#!/usr/bin/env bash
# fuzz/run.sh [SECONDS]: builds the path fuzzer with clang and runs it for SECONDS (default 60).
# Fails when the fuzzer finds a crash, a leak or a broken invariant; the input is left in the build
# folder. FUZZ_BUILD chooses that folder (default build/fuzz).
set -euo pipefail
seconds=${1:-60}
here=$(cd "$(dirname "$0")" && pwd)
build=${FUZZ_BUILD:-$here/../build/fuzz}

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" >/dev/null

corpus=$build/corpus
mkdir -p "$corpus"
# A few starting points: the root forms the listing documents, and a chain of names.
printf '\x04\x00\x10C:\\data\0a.txt\0x\0c.txt' >"$corpus/seed-windows"
printf '\x07\x00\x01\x82\\"\0\x81\\\0y' >"$corpus/seed-double-byte"
printf '\x04\x00\x10/tmp/data"\0d\0e\0long name.txt' >"$corpus/seed-posix"

cd "$build"
./paths_fuzz -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$build/" "$corpus" 2>fuzz.log || {
  tail -n 40 fuzz.log >&2
  exit 1
}
grep -E '^(Done|stat::number_of_executed_units)' fuzz.log || tail -n 3 fuzz.log
