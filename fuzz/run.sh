#!/usr/bin/env bash
# fuzz/run.sh [SECONDS]: builds the fuzzers with clang and runs them one after another, sharing
# SECONDS (default 60) between them: half for the walk, the rest in equal parts for the path
# builder, the record formatters and the calendar. Fails when a fuzzer finds a crash, a leak or a
# broken invariant; the input is left in the build folder. FUZZ_BUILD chooses that folder (default
# build/fuzz); each target keeps its corpus in corpus/NAME there, for the next run and for
# fuzz/coverage.sh.
set -euo pipefail
seconds=${1:-60}
here=$(cd "$(dirname "$0")" && pwd)
build=${FUZZ_BUILD:-$here/../build/fuzz}

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DFUZZ_COVERAGE=OFF >/dev/null
# A failed build shows why: the compiler's messages go to standard output.
cmake --build "$build" >"$build/build.log" || {
  tail -n 40 "$build/build.log" >&2
  exit 1
}

corpus=$build/corpus
mkdir -p "$corpus"/{paths,walk,records,calendar}
# A few starting points. The paths: the root forms the listing documents, and a chain of names.
printf '\x04\x00\x10C:\\data\0a.txt\0x\0c.txt' >"$corpus/paths/seed-windows"
printf '\x07\x00\x01\x82\\"\0\x81\\\0y' >"$corpus/paths/seed-double-byte"
printf '\x04\x00\x10/tmp/data"\0d\0e\0long name.txt' >"$corpus/paths/seed-posix"
# The walk (see walk_fuzz.cpp; the byte after the options, and after the storage limit where one
# is set, is the helpers' schedule): files and subdirectories two deep; a directory shown as a file in
# its read and a file shown as a directory; dots typed as files; long names and a reader
# that goes after three records.
printf '\x01\x03\x10a\x11x\x10b\x11y\x10c\x02\x02\x10d\x11z\x02' >"$corpus/walk/seed-tree"
printf '\x01\x00\x15t\x06\x14u\x09\x13\x23\x10v\x1dw\x0c\x11s\x10q\x02' >"$corpus/walk/seed-types"
# Names that only start like dots.
printf '\x01\x05\x30..a\x20.b\x31..c\x10x\x02\x21.d' >"$corpus/walk/seed-dot-like"
printf '\x19\x03\x06\xf1\x3ca\xf1\x3bd\xf0\x3cf\x02\x10g' >"$corpus/walk/seed-limits"
# A chain deeper than the in-memory layer's storage holds, and the same with its storage refused
# past 1 KiB.
chain=$(printf '\\x11a%.0s' {1..30})
printf "\\x00\\x07${chain}\\x10f" >"$corpus/walk/seed-deep"
printf "\\x80\\x40\\x02${chain}\\x10f" >"$corpus/walk/seed-deep-refused"
# A root that cannot be opened.
printf '\xff\x00\x10a' >"$corpus/walk/seed-root-fails"
# The records: an ordinary stamp and path, and the widest fields.
printf '\x0c\x00\x00\x00\xd5\x07\x03\x00\x0e\x00\x08\x00\x05\x00\x03\x00C:\\data\\a.txt' >"$corpus/records/seed-plain"
printf '\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff/x' >"$corpus/records/seed-wide"
# The calendar: 2000-01-01, and either edge of the window.
printf '\x00\x80\x43\x6d\x38\x00\x00\x00\x00\x00\x00\x00\x00' >"$corpus/calendar/seed-2000"
printf '\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00' >"$corpus/calendar/seed-first"
printf '\x02\x00\x00\x00\x00\x00\x00\x00\x00\xff\xc9\x9a\x3b' >"$corpus/calendar/seed-last"

walk_seconds=$((seconds / 2 > 0 ? seconds / 2 : 1))
other_seconds=$(((seconds - walk_seconds) / 3 > 0 ? (seconds - walk_seconds) / 3 : 1))
cd "$build"
for target in walk paths records calendar; do
  budget=$other_seconds
  [ "$target" = walk ] && budget=$walk_seconds
  log=$build/$target.log
  "./${target}_fuzz" -max_total_time="$budget" -print_final_stats=1 -artifact_prefix="$build/$target-" \
    "$corpus/$target" 2>"$log" || {
    tail -n 40 "$log" >&2
    exit 1
  }
  echo "$target: $(grep -E '^stat::number_of_executed_units' "$log" | sed 's/.*: *//') runs in ${budget}s," \
    "$(ls "$corpus/$target" | wc -l) inputs in the corpus"
done
