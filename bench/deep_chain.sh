#!/usr/bin/env bash
# bench/deep_chain.sh: the POSIX treelist on a chain of directories thousands of levels deep, on
# processor sets of each size (taskset), against the same walk on one processor (no helpers), and
# against BASELINE where one is given, in rotating rounds, output to /dev/null. A chain gives the
# helpers nothing to read ahead (the walk reads the one subdirectory it enters next itself), so what
# the helpers cost there is all there is to see: a walk with helpers should take the one-processor
# time. Every listing is compared with the one-processor listing first.
# Not a test: it prints figures.
#
#   LEVELS=20000         the chain's depth (a file "f" in every tenth level)
#   CPUS="0 0-1 0-3 0-7 0-14"   processor sets, each given to taskset -c
#   ROUNDS=7             timed rounds; each runs every build on every set, in a rotating order
#   BENCH_DIR=/tmp/treelist-chain-bench   where the chain goes (kept for the next run)
#   TREELIST=path        the program under test (default: build the host-bench preset and use
#                        build/host-bench/treelist)
#   BASELINE=path        an earlier treelist, timed beside it in the same rounds
#   TRACE=1              also show, per build and set, the opens that took longer than 2 ms
#                        (strace -f -T): where the kernel grew the descriptor table while threads
#                        shared it, these are the opens returning 256, 512, 1024, ...
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
levels=${LEVELS:-20000}
cpus=${CPUS:-0 0-1 0-3 0-7 0-14}
rounds=${ROUNDS:-7}
work=${BENCH_DIR:-/tmp/treelist-chain-bench}
root=$work/chain-$levels
if [ -z "${TREELIST:-}" ]; then
  (cd "$top" && cmake --preset host-bench >/dev/null && cmake --build --preset host-bench --target treelist >/dev/null)
  TREELIST=$top/build/host-bench/treelist
fi
baseline=${BASELINE:-}
# The chain holds one descriptor a level while it is built (and the walk too, where it may).
ulimit -n "$(ulimit -Hn)"

mkdir -p "$work"
if [ ! -f "$root.done" ]; then
  echo "building a chain of $levels levels in $root"
  rm -rf "$root"
  mkdir -p "$root"
  python3 - "$root" "$levels" <<'EOF'
import os, sys
root, levels = sys.argv[1], int(sys.argv[2])
fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
for level in range(levels):
    if level % 10 == 0:
        os.close(os.open("f", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd))
    os.mkdir("d", dir_fd=fd)
    below = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
    os.close(fd)
    fd = below
os.close(fd)
EOF
  touch "$root.done"
fi

builds=(treelist)
[ -n "$baseline" ] && builds+=(baseline)
program() { if [ "$1" = baseline ]; then echo "$baseline"; else echo "$TREELIST"; fi; }

# Every listing, on every set, against the walk on one processor.
taskset -c 0 "$TREELIST" "$root" | md5sum >"$work/sum.expected"
for build in "${builds[@]}"; do
  for set in $cpus; do
    taskset -c "$set" "$(program "$build")" "$root" | md5sum | cmp -s - "$work/sum.expected" ||
      { echo "$build on $set lists otherwise than treelist on one processor" >&2; exit 1; }
  done
done

runs=()
for build in "${builds[@]}"; do
  for set in $cpus; do runs+=("$build $set"); done
done
timings=$work/timings
: >"$timings"
for ((round = 0; round < rounds; round++)); do
  for ((k = 0; k < ${#runs[@]}; k++)); do
    read -r build set <<<"${runs[$(((round + k) % ${#runs[@]}))]}"
    exe=$(program "$build")
    start=$EPOCHREALTIME
    taskset -c "$set" "$exe" "$root" >/dev/null
    end=$EPOCHREALTIME
    echo "$round $build $set $start $end" >>"$timings"
  done
done

echo "chain of $levels levels, $rounds rounds; medians (least-most), and the median of the rounds' ratios to treelist on one processor"
python3 - "$timings" "$cpus" "${builds[@]}" <<'EOF'
import sys, statistics
from collections import defaultdict
path, cpus, builds = sys.argv[1], sys.argv[2].split(), sys.argv[3:]
t = defaultdict(dict)
for line in open(path):
    r, build, cpuset, start, end = line.split()
    t[(build, cpuset)][int(r)] = float(end) - float(start)
def processors(cpuset):
    n = 0
    for part in cpuset.split(","):
        a, _, b = part.partition("-")
        n += int(b or a) - int(a) + 1
    return n
one = t[("treelist", cpus[0])]
print("%-10s %5s %26s %8s" % ("build", "procs", "time s", "ratio"))
for build in builds:
    for cpuset in cpus:
        runs = t[(build, cpuset)]
        times = sorted(runs.values())
        ratios = [runs[r] / one[r] for r in runs if r in one]
        print("%-10s %5d %10.3f (%.3f-%.3f) %8.2f" % (build, processors(cpuset), statistics.median(times),
              times[0], times[-1], statistics.median(ratios)))
EOF

if [ "${TRACE:-0}" = 1 ]; then
  for build in "${builds[@]}"; do
    for set in $cpus; do
      taskset -c "$set" strace -f -T -e trace=openat -o "$work/strace" "$(program "$build")" "$root" >/dev/null
      awk -v what="$build on $set" '{ t = $NF; gsub(/[<>]/, "", t)
             if (t + 0 > 0.002) { n++; s = s " " $(NF - 1) " (" int(t * 1000) " ms)" } }
           END { print what ": " n + 0 " opens over 2 ms" (n ? ", returning" s : "") }' "$work/strace"
    done
  done
fi
