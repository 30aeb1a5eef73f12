#!/usr/bin/env bash
# bench/win32_syscalls.sh: the system calls per entry of one or more Windows builds of treelist
# under Wine (strace -f -c), on a generated tree of ordinary names, less the calls of the same
# program on an empty directory (Wine's own start-up), and the time of a listing (the fastest and
# the slowest of the runs). The Wine server runs outside the count. Each program runs on every
# processor set of CPUS (taskset): one processor means no helpers. Not a test: it prints figures,
# and checks that every program wrote the same listing with every processor set.
#
#   DIRS=100 FILES=100   the tree: DIRS directories of FILES empty files each
#   DEPTH=1              or DEPTH levels: every directory but the deepest has DIRS subdirectories,
#                        every one FILES files (DEPTH=4 DIRS=10 FILES=8: 100k entries)
#   RUNS=3               runs of each program on each directory; the lowest count is kept
#   CPUS="all"           processor sets to run on: "all", or a list for taskset -c ("0", "0-3")
#   BENCH_DIR=/tmp/treelist-win32-syscalls   where the tree, the prefix and the outputs go
#   SYSCALLS=0           time only, no count (strace -f under many helpers takes minutes): RUNS
#                        rounds, each running every program on every set once in a rotating
#                        order, and the least / median / most of each, after the listings are
#                        checked alike
#
#   bench/win32_syscalls.sh [TREELIST.EXE...]   (default: build/win32/treelist.exe)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dirs=${DIRS:-100}
files=${FILES:-100}
depth=${DEPTH:-1}
runs=${RUNS:-3}
cpus=${CPUS:-all}
work=${BENCH_DIR:-/tmp/treelist-win32-syscalls}
[ $# -gt 0 ] || set -- "$top/build/win32/treelist.exe"
command -v strace >/dev/null || { echo "strace is missing" >&2; exit 1; }

# Fills directory $1 with `files` files and, $2 levels above the deepest, `dirs` subdirectories.
fill() {
  (cd "$1" && seq 1 "$files" | sed 's/$/.txt/' | xargs -r touch)
  [ "$2" -gt 0 ] || return 0
  local d
  for d in $(seq 1 "$dirs"); do
    mkdir "$1/dir$d"
    fill "$1/dir$d" $(($2 - 1))
  done
}

if [ "$depth" -eq 1 ]; then
  root=$work/tree-$dirs-$files
else
  root=$work/tree-$dirs-$files-$depth
fi
mkdir -p "$work/empty"
if [ ! -f "$root.done" ]; then
  rm -rf "$root" && mkdir -p "$root"
  if [ "$depth" -eq 1 ]; then
    for d in $(seq 1 "$dirs"); do
      mkdir "$root/dir$d"
      fill "$root/dir$d" 0
    done
  else
    fill "$root" "$depth"
  fi
  touch "$root.done"
fi
# Every entry below the root: each directory's files and subdirectories.
entries=$(python3 -c 'import sys; d, f, n = map(int, sys.argv[1:]); print(d * f + d if n == 1 else sum(d ** k for k in range(1, n + 1)) + f * sum(d ** k for k in range(n + 1)))' "$dirs" "$files" "$depth")

export WINEPREFIX=$work/wineprefix WINEDEBUG=-all
mkdir -p "$WINEPREFIX"
wineserver -p
trap 'wineserver -k || true' EXIT
wine "$top/build/win32/noop.exe" >/dev/null 2>&1 || true # brings the prefix up

# Runs the rest of the command line on the processors $1 ("all": as the process is).
on() {
  local set=$1
  shift
  if [ "$set" = all ]; then "$@"; else taskset -c "$set" "$@"; fi
}

# The fewest calls of `runs` runs of program $1 on the directory $2, on processors $4; its output in $3.
calls() {
  local best=
  for _ in $(seq 1 "$runs"); do
    on "$4" strace -f -c -o "$work/strace" wine "$1" "Z:$(echo "$2" | tr / '\\')" >"$3"
    local n
    # The calls are the fourth column; strace sums 32-bit and 64-bit mode in tables of their own.
    n=$(awk '$NF == "total" { sum += $4 } END { print sum + 0 }' "$work/strace")
    if [ -z "$best" ] || [ "$n" -lt "$best" ]; then best=$n; fi
  done
  echo "$best"
}

# The fastest and the slowest of `runs` listings of directory $2 by program $1 on processors $3.
times() {
  local t
  for _ in $(seq 1 "$runs"); do
    t=$( { on "$3" /usr/bin/time -f %e wine "$1" "Z:$(echo "$2" | tr / '\\')" >/dev/null; } 2>&1 | tail -1)
    echo "$t"
  done | sort -n | awk 'NR == 1 { low = $1 } { high = $1 } END { printf "%s-%s s", low, high }'
}

if [ "${SYSCALLS:-1}" = 0 ]; then
  pairs=()
  for program in "$@"; do
    for set in $cpus; do
      on "$set" wine "$program" "Z:$(echo "$root" | tr / '\\')" >"$work/out.tree"
      if [ ${#pairs[@]} -eq 0 ]; then
        cp "$work/out.tree" "$work/out.first"
      elif ! cmp -s "$work/out.tree" "$work/out.first"; then
        echo "$program on $set: the listing differs from ${pairs[0]}'s" >&2
        exit 1
      fi
      pairs+=("$program $set")
    done
  done
  : >"$work/timings"
  for ((round = 0; round < runs; round++)); do
    for ((k = 0; k < ${#pairs[@]}; k++)); do
      read -r program set <<<"${pairs[$(((round + k) % ${#pairs[@]}))]}"
      start=$EPOCHREALTIME
      on "$set" wine "$program" "Z:$(echo "$root" | tr / '\\')" >/dev/null
      end=$EPOCHREALTIME
      echo "$program $set $start $end" >>"$work/timings"
    done
  done
  python3 - "$work/timings" "$entries" <<'EOF'
import statistics, sys
times = {}
for line in open(sys.argv[1]):
    program, cpuset, start, end = line.split()
    times.setdefault((program, cpuset), []).append(float(end) - float(start))
rounds = len(next(iter(times.values())))
print("%s entries, the same listing everywhere; least / median / most of %d rounds:" % (sys.argv[2], rounds))
for (program, cpuset), t in times.items():
    print("%s on %s: %.2f / %.2f / %.2f s" % (program, cpuset, min(t), statistics.median(t), max(t)))
EOF
  exit 0
fi

first=
for program in "$@"; do
  for set in $cpus; do
    empty=$(calls "$program" "$work/empty" "$work/out.empty" "$set")
    tree=$(calls "$program" "$root" "$work/out.tree" "$set")
    if [ -z "$first" ]; then
      cp "$work/out.tree" "$work/out.first"
      first="$program on $set"
    elif ! cmp -s "$work/out.tree" "$work/out.first"; then
      echo "$program on $set: the listing differs from $first's" >&2
      exit 1
    fi
    took=$(times "$program" "$root" "$set")
    python3 -c 'import sys; t, e, n = map(int, sys.argv[3:6]); print("%s on %s: %d calls on the tree, %d on an empty directory: %.3f per entry (%d entries); %s" % (sys.argv[1], sys.argv[2], t, e, (t - e) / n, n, sys.argv[6]))' \
      "$program" "$set" "$tree" "$empty" "$entries" "$took"
  done
done
