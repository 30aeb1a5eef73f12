#!/usr/bin/env bash
# bench/output_wine.sh: the 32-bit Windows treelist under Wine writing the same listing into a file
# and into NUL (a character device, as a console is), started by cmd with the redirection: the time
# of each (less that of cmd alone) and the system calls of each (strace, every process Wine starts
# for the run). Not a test: it prints figures and whether a listing into NUL is within 1.5 times the
# same listing into a file.
#
#   FANOUT=20 FILES=1000   the tree: FILES empty files in the root and in each of its FANOUT
#                          subdirectories (the default is 21,020 entries)
#   ROUNDS=5               timed rounds, each running both, in turn
#   BENCH_DIR=/tmp/treelist-output-bench   where the tree, the outputs and the Wine prefix go
#   SYSCALLS=0             skip the count of system calls
#   TREELIST=path          the program under test (default: build the win32 preset and use
#                          build/win32/treelist.exe), e.g. an older build to compare
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
fanout=${FANOUT:-20}
files=${FILES:-1000}
rounds=${ROUNDS:-5}
work=${BENCH_DIR:-/tmp/treelist-output-bench}
root=$work/tree-$fanout-$files
export WINEPREFIX=${WINEPREFIX:-$work/wineprefix} WINEDEBUG=-all

if [ -z "${TREELIST:-}" ]; then
  (cd "$top" && cmake --preset win32 >/dev/null && cmake --build --preset win32 --target treelist >/dev/null)
  TREELIST=$top/build/win32/treelist.exe
fi
mkdir -p "$work"
if [ ! -f "$root.done" ]; then
  rm -rf "$root"
  mkdir -p "$root"
  python3 - "$root" "$fanout" "$files" <<'PY'
import os, sys
root, fanout, files = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for directory in [root] + ["%s/sub%d" % (root, i) for i in range(fanout)]:
    os.makedirs(directory, exist_ok=True)
    for i in range(files):
        open("%s/file%d.dat" % (directory, i), "w").close()
PY
  touch "$root.done"
fi
"$top/tests/wine/start"
trap '"$top/tests/wine/stop" || true' EXIT

win() { printf 'Z:%s' "$1" | tr / '\\'; }
exe=$(win "$TREELIST")
tree=$(win "$root")
file=$(win "$work/out.txt")
# One run of cmd with the command line given, timed in seconds.
timed() {
  local start end
  start=$(date +%s.%N)
  wine cmd /c "$1" </dev/null >/dev/null 2>&1
  end=$(date +%s.%N)
  python3 -c "print($end - $start)"
}
median() { python3 -c 'import statistics, sys; print("%.3f" % statistics.median(map(float, sys.argv[1:])))' "$@"; }

timed "$exe $tree > $file" >/dev/null # warm the caches
entries=$(wc -l <"$work/out.txt")
alone=() to_file=() to_nul=()
for ((round = 0; round < rounds; round++)); do
  alone+=("$(timed "rem")")
  to_file+=("$(timed "$exe $tree > $file")")
  to_nul+=("$(timed "$exe $tree > NUL")")
done
a=$(median "${alone[@]}")
f=$(median "${to_file[@]}")
n=$(median "${to_nul[@]}")
echo "tree: $entries entries; $rounds rounds; medians in seconds"
echo "  cmd alone:        $a"
echo "  into a file:      $f  (${to_file[*]})"
echo "  into NUL:         $n  (${to_nul[*]})"
python3 - "$a" "$f" "$n" <<'PY'
import sys
alone, to_file, to_nul = map(float, sys.argv[1:])
ratio = max(to_nul - alone, 1e-3) / max(to_file - alone, 1e-3)
print("  NUL / file, less cmd alone = %.2f  (at most 1.5)  %s" % (ratio, "met" if ratio <= 1.5 else "NOT met"))
PY

if [ "${SYSCALLS:-1}" != 0 ] && command -v strace >/dev/null; then
  for target in file nul; do
    redirect=$file
    [ $target = nul ] && redirect=NUL
    strace -f -c -o "$work/strace.$target" wine cmd /c "$exe $tree > $redirect" </dev/null >/dev/null 2>&1
    calls=$(awk '$NF == "total" { sum += $4 } END { print sum }' "$work/strace.$target")
    python3 -c "print('  system calls into %s: %d, %.2f per entry' % ('$target', $calls, $calls / $entries))"
  done
fi
