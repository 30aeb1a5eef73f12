#!/usr/bin/env bash
# bench/walk_vs_find.sh: the speed of the POSIX treelist against find -printf and bfs -printf
# writing the same records, against fd on all threads (paths only: "fd" without a stat, "fd_stat"
# with one per entry, asked for by a time filter that every entry passes), and against the obvious
# full-path walk (bench/walk/naive_walk.cpp), on a generated tree, output to a file; beside them
# the floor (bench/walk/floor_walk.cpp: the system calls alone, nothing formatted or written),
# which shows how far any walk can go on this machine.
# Not a test: it prints figures and whether the goals are met.
#
#   FANOUT=10 FILES=8 DEPTH=5   the tree: FANOUT subdirectories and FILES empty files in every
#                               directory, DEPTH levels below the root (the default is 999,998 entries)
#   SHAPE=wide                  short for FANOUT=20 FILES=50000 DEPTH=1 (1,050,020 entries)
#   COLD=1                      drop the page, dentry and inode caches before every timed run
#                               (root only; the whole machine's caches go)
#   ROUNDS=7                    timed rounds; each runs the walks, in a rotating order
#   BENCH_DIR=/tmp/treelist-walk-bench   where the tree and the outputs go (the tree is kept and
#                               reused while its shape is unchanged)
#   SYSCALLS=0                  skip the count of system calls (strace makes it the slow part);
#                               SYSCALLS=all counts the naive walk's too (slow); SYSCALLS=treelist
#                               counts treelist's alone (find's and bfs's do not change between builds)
#   WALKS="treelist find bfs"   the walks timed (treelist always; the default is all seven, and
#                               baseline where BASELINE is given)
#   TREELIST=path               the program under test (default: build the host-bench preset and
#                               use build/host-bench/treelist)
#   BASELINE=path               an earlier treelist, timed and counted beside it in the same
#                               rounds; its listing must be byte for byte the same
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
if [ "${SHAPE:-}" = wide ]; then
  FANOUT=${FANOUT:-20} FILES=${FILES:-50000} DEPTH=${DEPTH:-1}
fi
fanout=${FANOUT:-10}
files=${FILES:-8}
depth=${DEPTH:-5}
rounds=${ROUNDS:-7}
cold=${COLD:-0}
work=${BENCH_DIR:-/tmp/treelist-walk-bench}
# One tree per shape, kept for the next run.
root=$work/tree-$fanout-$files-$depth
{ command -v bfs && command -v fdfind; } >/dev/null || "$top/scripts/setup" bench

# The yardsticks, and treelist unless one is given, from the host-bench build.
bench_build=$top/build/host-bench
(cd "$top" && cmake --preset host-bench >/dev/null &&
  cmake --build --preset host-bench --target naive_walk floor_walk treelist >/dev/null)
TREELIST=${TREELIST:-$bench_build/treelist}
mkdir -p "$work"
baseline=${BASELINE:-}

if [ ! -f "$root.done" ]; then
  echo "building the tree ($fanout $files $depth) in $root"
  rm -rf "$root"
  mkdir -p "$root"
  python3 - "$root" "$fanout" "$files" "$depth" <<'EOF'
import os, sys
root, fanout, files, depth = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
def make(path, level):
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    for i in range(files):
        os.close(os.open("file%d.dat" % i, os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd))
    if level < depth:
        for i in range(fanout):
            os.mkdir("sub%d" % i, dir_fd=fd)
    os.close(fd)
    if level < depth:
        for i in range(fanout):
            make("%s/sub%d" % (path, i), level + 1)
make(root, 0)
EOF
  touch "$root.done"
fi

# The walks, each writing its listing to $work/out.<name>, run under the command in $wrap
# if any. find and bfs cannot drop the fraction of a second that %TS carries; their records are
# otherwise the same (bfs goes breadth first, so only the sorted records compare).
wrap=()
run_walk() {
  case $1 in
    treelist) "${wrap[@]}" "$TREELIST" "$root" ;;
    find) TZ=UTC "${wrap[@]}" find "$root/" -mindepth 1 \( -type d -printf 'd "%p/"\n' \) -o \
            -printf 'f "%p" %s  %Td/%Tm/%TY %TH:%TM:%TS\n' ;;
    bfs) TZ=UTC "${wrap[@]}" bfs "$root/" -mindepth 1 \( -type d -printf 'd "%p/"\n' \) -o \
           -printf 'f "%p" %s  %Td/%Tm/%TY %TH:%TM:%TS\n' ;;
    fd) "${wrap[@]}" fdfind -u . "$root/" ;;
    fd_stat) "${wrap[@]}" fdfind -u --changed-before '2999-01-01 00:00:00' . "$root/" ;;
    naive) "${wrap[@]}" "$bench_build/naive_walk" "$root" ;;
    floor) "${wrap[@]}" "$bench_build/floor_walk" "$root" ;;
    baseline) "${wrap[@]}" "$baseline" "$root" ;;
  esac >"$work/out.$1"
}

# Warm the cache, and check that the listings agree before timing them.
all_walks="treelist find bfs fd fd_stat naive floor${baseline:+ baseline}"
for walk in $all_walks; do run_walk $walk; done
entries=$(wc -l <"$work/out.treelist")
directories=$(grep -c '^d' "$work/out.treelist" || true)
echo "tree: $entries entries, $directories directories below the root"
cmp -s "$work/out.treelist" "$work/out.naive" || { echo "treelist and the naive walk disagree" >&2; exit 1; }
if [ -n "$baseline" ] && ! cmp -s "$work/out.treelist" "$work/out.baseline"; then
  echo "treelist and the baseline disagree" >&2
  exit 1
fi
sort "$work/out.treelist" >"$work/sorted.treelist"
for walk in find bfs; do
  if ! cmp -s "$work/sorted.treelist" <(sed 's/\(:[0-9][0-9]\)\.[0-9]*$/\1/' "$work/out.$walk" | sort); then
    echo "treelist and $walk disagree on the records" >&2
    exit 1
  fi
done
rm -f "$work/sorted.treelist"
# Every timed listing of a treelist build is compared with this one too.
cp "$work/out.treelist" "$work/reference.treelist"
for walk in fd fd_stat; do
  [ "$(wc -l <"$work/out.$walk")" = "$entries" ] || { echo "$walk lists another number of entries" >&2; exit 1; }
done

timings=$work/timings
: >"$timings"
read -r -a order <<<"${WALKS:-$all_walks}"
for ((round = 0; round < rounds; round++)); do
  for ((k = 0; k < ${#order[@]}; k++)); do
    walk=${order[$(((round + k) % ${#order[@]}))]}
    if [ "$cold" = 1 ]; then
      sync
      echo 3 >/proc/sys/vm/drop_caches
    fi
    start=$EPOCHREALTIME
    run_walk "$walk"
    end=$EPOCHREALTIME
    echo "$round $walk $start $end" >>"$timings"
    case $walk in
      treelist | baseline | naive)
        cmp -s "$work/out.$walk" "$work/reference.treelist" ||
          { echo "round $round: the listing of $walk differs from treelist's first" >&2; exit 1; } ;;
    esac
  done
done

# System calls of one run of each, output to a file as above.
count_calls() {
  wrap=(strace -f -c -o "$work/strace.$1")
  run_walk "$1"
  wrap=()
  awk '$NF == "total" { print $4 }' "$work/strace.$1"
}
if [ "${SYSCALLS:-1}" != 0 ]; then
  calls_treelist=$(count_calls treelist)
  calls_find=0 calls_bfs=0 calls_naive=0 calls_baseline=0
  [ -n "$baseline" ] && calls_baseline=$(count_calls baseline)
  if [ "${SYSCALLS:-1}" != treelist ]; then
    calls_find=$(count_calls find)
    calls_bfs=$(count_calls bfs)
  fi
  # The naive walk under strace takes minutes: counted only on request.
  [ "${SYSCALLS:-1}" = all ] && calls_naive=$(count_calls naive)
else
  calls_treelist=0 calls_find=0 calls_bfs=0 calls_naive=0 calls_baseline=0
  : >"$work/strace.treelist"
fi
output_bytes=$(wc -c <"$work/out.treelist")

python3 - "$timings" "$entries" "$directories" "$calls_treelist" "$calls_find" "$calls_bfs" "$calls_naive" \
  "$calls_baseline" "$output_bytes" "$work/strace.treelist" "$cold" <<'EOF'
import statistics, sys
timings, entries, directories = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
walks = ("treelist", "find", "bfs", "fd", "fd_stat", "naive", "baseline", "floor")
calls = dict(zip(("treelist", "find", "bfs", "naive", "baseline"), map(int, sys.argv[4:9])))
output_bytes, strace_file, cold = int(sys.argv[9]), sys.argv[10], sys.argv[11] == "1"
runs = {}
for line in open(timings):
    round_, walk, start, end = line.split()
    runs.setdefault(walk, {})[int(round_)] = float(end) - float(start)
rounds = sorted(runs["treelist"])
print("\n%s cache; seconds per run (median of %d)   us/entry" % ("cold" if cold else "warm", len(rounds)))
for walk in [w for w in walks if w in runs]:
    median = statistics.median(runs[walk].values())
    print("  %-9s %8.3f          %6.2f" % (walk, median, median / entries * 1e6))
def ratio(walk):
    if walk not in runs:
        return float("nan")
    return statistics.median(runs[walk][r] / runs["treelist"][r] for r in rounds)
ratio_find, ratio_bfs, ratio_naive, ratio_baseline = ratio("find"), ratio("bfs"), ratio("naive"), ratio("baseline")
for walk in ("fd", "fd_stat"):
    if walk in runs:
        print("  %-9s / treelist = %.2f" % (walk, ratio(walk)))

files = entries - directories
dirs_read = directories + 1  # the root is read too
# Per directory: openat, getdents64 until it gives nothing (two for a small directory) and close;
# one fstatat per file record. The writes of the 32 KiB stream buffer come on top.
floor = files + 4 * dirs_read
writes = -(-output_bytes // 32768)
counted = calls["treelist"] > 0
if counted:
    print("\nsystem calls per entry")
    for walk in walks:
        if calls.get(walk, 0) > 0:
            print("  %-9s %6.3f" % (walk, calls[walk] / entries))
    print("  floor     %6.3f   (%.3f with one write per 32 KiB of output)" % (floor / entries, (floor + writes) / entries))
    print("\ntreelist's calls:")
    for line in open(strace_file):
        fields = line.split()
        if len(fields) >= 5 and fields[0][0].isdigit() and fields[-1] != "total" and int(fields[3]) >= 100:
            print("  %-12s %9s" % (fields[-1], fields[3]))

def goal(text, met):
    print("  %-58s %s" % (text, "met" if met else "MISSED"))
print("\ngoals")
wide = directories < entries / 1000
# The 1M tree with a warm cache is the one the walk is tuned on; a cold cache leaves it to the disk.
find_goal, bfs_goal = (2, None) if wide else ((1.9, 1.35) if cold else (2.6, 2.1))
if "find" in runs:
    goal("find / treelist    = %.2f  (at least %s)" % (ratio_find, find_goal), ratio_find >= find_goal)
if bfs_goal is not None and "bfs" in runs:
    goal("bfs / treelist     = %.2f  (at least %s)" % (ratio_bfs, bfs_goal), ratio_bfs >= bfs_goal)
if "naive" in runs:
    goal("naive / treelist   = %.2f  (at least 2)" % ratio_naive, ratio_naive >= 2)
if "floor" in runs:
    # No walk making these calls can beat the floor, so find / floor is the most any goal can ask here.
    reach_find = statistics.median(runs["find"][r] / runs["floor"][r] for r in rounds) if "find" in runs else float("nan")
    reach_bfs = statistics.median(runs["bfs"][r] / runs["floor"][r] for r in rounds) if "bfs" in runs else float("nan")
    print("  %-58s %s" % ("treelist / floor   = %.2f  (over the calls alone)" % (1 / ratio("floor")), "-"))
    print("  %-58s %s" % ("find / floor = %.2f, bfs / floor = %.2f  (the reach of any walk)" % (reach_find, reach_bfs), "-"))
if "baseline" in runs:
    goal("baseline / treelist = %.3f  (at least 1: no loss)" % ratio_baseline, ratio_baseline >= 1)
if counted:
    over = calls["treelist"] / floor - 1
    goal("calls over the floor = %+.2f%%, %+.2f%% counting the writes  (at most %s%%)"
         % (over * 100, (calls["treelist"] / (floor + writes) - 1) * 100, 1 if wide else 2),
         over <= (0.01 if wide else 0.02))
    if not wide:
        goal("calls per entry    = %.3f  (at most 1.25)" % (calls["treelist"] / entries),
             calls["treelist"] / entries <= 1.25)
EOF
