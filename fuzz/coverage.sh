#!/usr/bin/env bash
# fuzz/coverage.sh: after fuzz/run.sh, the line and region coverage that each fuzzer's corpus gives
# of the code it is there for, with clang's source-based coverage: the targets are built again with
# -fprofile-instr-generate -fcoverage-mapping (FUZZ_BUILD-coverage), run once over the corpus, and
# reported by llvm-cov. Needs llvm-profdata and llvm-cov (Debian: llvm).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)
build=${FUZZ_BUILD:-$top/build/fuzz}
coverage=$build-coverage
tool() { command -v "$1" || command -v "$1-14" || { echo "coverage: $1 is missing" >&2; exit 1; }; }
profdata=$(tool llvm-profdata)
cov=$(tool llvm-cov)

cmake -S "$here" -B "$coverage" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DFUZZ_COVERAGE=ON >/dev/null
cmake --build "$coverage" >/dev/null

# target, then the sources it is measured on
report() {
  local target=$1
  shift
  local raw=$coverage/$target.profraw
  rm -f "$raw"
  LLVM_PROFILE_FILE=$raw "$coverage/${target}_fuzz" -runs=0 "$build/corpus/$target" >/dev/null 2>&1
  "$profdata" merge -sparse "$raw" -o "$coverage/$target.profdata"
  echo "== ${target}_fuzz over $(ls "$build/corpus/$target" | wc -l) inputs"
  "$cov" report "$coverage/${target}_fuzz" -instr-profile="$coverage/$target.profdata" "$@" |
    grep -v '^-' | sed "s|$top/||"
}
report walk "$top/treelist/walk.cpp" "$top/treelist/read_ahead.cpp" "$top/treelist/records.cpp" "$top/treelist/paths.cpp"
report records "$top/treelist/records.cpp"
report calendar "$top/platform/posix/calendar.cpp"
report paths "$top/treelist/paths.cpp"
