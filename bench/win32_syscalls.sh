#!/usr/bin/env bash
# bench/win32_syscalls.sh: the system calls per entry of one or more Windows builds of treelist
# under Wine (strace -f -c), on a generated tree of ordinary names, less the calls of the same
# program on an empty directory (Wine's own start-up). The Wine server runs outside the count.
# Not a test: it prints figures, and checks that every program wrote the same listing.
#
#   DIRS=100 FILES=100   the tree: DIRS directories of FILES empty files each
#   RUNS=3               runs of each program on each directory; the lowest count is kept
#   BENCH_DIR=/tmp/treelist-win32-syscalls   where the tree, the prefix and the outputs go
#
#   bench/win32_syscalls.sh [TREELIST.EXE...]   (default: build/win32/treelist.exe)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dirs=${DIRS:-100}
files=${FILES:-100}
runs=${RUNS:-3}
work=${BENCH_DIR:-/tmp/treelist-win32-syscalls}
[ $# -gt 0 ] || set -- "$top/build/win32/treelist.exe"
command -v strace >/dev/null || { echo "strace is missing" >&2; exit 1; }

root=$work/tree-$dirs-$files
mkdir -p "$work/empty"
if [ ! -f "$root.done" ]; then
  rm -rf "$root" && mkdir -p "$root"
  for d in $(seq 1 "$dirs"); do
    mkdir "$root/dir$d"
    (cd "$root/dir$d" && seq 1 "$files" | sed 's/$/.txt/' | xargs touch)
  done
  touch "$root.done"
fi
entries=$((dirs * files + dirs))

export WINEPREFIX=$work/wineprefix WINEDEBUG=-all
mkdir -p "$WINEPREFIX"
wineserver -p
trap 'wineserver -k || true' EXIT
wine "$top/build/win32/noop.exe" >/dev/null 2>&1 || true # brings the prefix up

# The fewest calls of `runs` runs of program $1 on the directory $2; its output in $3.
calls() {
  local best=
  for _ in $(seq 1 "$runs"); do
    strace -f -c -o "$work/strace" wine "$1" "Z:$(echo "$2" | tr / '\\')" >"$3"
    local n
    # The calls are the fourth column; strace sums 32-bit and 64-bit mode in tables of their own.
    n=$(awk '$NF == "total" { sum += $4 } END { print sum + 0 }' "$work/strace")
    if [ -z "$best" ] || [ "$n" -lt "$best" ]; then best=$n; fi
  done
  echo "$best"
}

first=
for program in "$@"; do
  empty=$(calls "$program" "$work/empty" "$work/out.empty")
  tree=$(calls "$program" "$root" "$work/out.tree")
  if [ -z "$first" ]; then
    cp "$work/out.tree" "$work/out.first"
    first=$program
  elif ! cmp -s "$work/out.tree" "$work/out.first"; then
    echo "$program: the listing differs from $first's" >&2
    exit 1
  fi
  python3 -c 'import sys; t, e, n = map(int, sys.argv[2:5]); print("%s: %d calls on the tree, %d on an empty directory: %.3f per entry (%d entries)" % (sys.argv[1], t, e, (t - e) / n, n))' \
    "$program" "$tree" "$empty" "$entries"
done
