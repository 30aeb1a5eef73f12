#!/usr/bin/env bash
# bench/slow_storage.sh: the walks on slow storage. Each run lists a tree through a FUSE passthrough
# that sleeps a set time in every call (bench/walk/slow_fuse.cpp), mounted afresh for the run so
# that nothing the kernel cached in one run helps the next, and the passthrough's count of the calls
# in flight (at most, and on average over the run) is shown beside the time. The walks: treelist,
# the one-thread walk (treelist as of commit 98fa890, before any read ahead; built once from a git
# worktree of it in a temporary folder), find and bfs writing the same records, and fd with a stat
# per entry (a time filter every entry passes), each pinned to 1, 2, 4, 8 and all processors.
# Every listing is checked against treelist's. Not a test: it prints figures and the goals.
# Root only (it mounts).
#
#   DELAY_US=1000         the delay of every call, in microseconds
#   TREES="small wide"    small: FANOUT subdirectories and FILES files in every directory, DEPTH
#                         levels (default 10, 8, 3: 1,110 directories, 9,998 entries); wide: WIDE_DIRS
#                         directories of WIDE_FILES files, none beside them (default 4 of 5,000:
#                         20,004 entries)
#   FANOUT FILES DEPTH WIDE_DIRS WIDE_FILES
#   CPUS="1 2 4 8 all"    processor counts (taskset -c 0-N-1); the passthrough itself runs unpinned
#   WALKS="treelist baseline find bfs fd_stat"
#   ROUNDS=1              rounds; each runs every walk on every processor count, in a rotating order
#   SERIAL=1              the passthrough takes one call at a time within a directory (no parallel
#                         directory operations), as some network file systems do
#   BENCH_DIR=/tmp/treelist-slow-bench   the trees (kept while their shape is unchanged), the
#                         mount point, the listings and the baseline build
#   TREELIST=path         the program under test (default: build/host-bench/treelist, built here)
#   BASELINE=path         the one-thread walk (default: commit 98fa890, built here once)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
delay_us=${DELAY_US:-1000}
read -r -a trees <<<"${TREES:-small wide}"
fanout=${FANOUT:-10} files=${FILES:-8} depth=${DEPTH:-3}
wide_dirs=${WIDE_DIRS:-4} wide_files=${WIDE_FILES:-5000}
read -r -a cpu_counts <<<"${CPUS:-1 2 4 8 all}"
read -r -a walks <<<"${WALKS:-treelist baseline find bfs fd_stat}"
rounds=${ROUNDS:-1}
serial=${SERIAL:-0}
work=${BENCH_DIR:-/tmp/treelist-slow-bench}
baseline_commit=98fa890
[ "$(id -u)" = 0 ] || { echo "slow_storage.sh mounts a FUSE file system: run it as root" >&2; exit 1; }
[ -c /dev/fuse ] || { echo "no /dev/fuse: this machine cannot mount FUSE" >&2; exit 1; }
{ command -v bfs && command -v fdfind && command -v fusermount3 && pkg-config --exists fuse3; } >/dev/null ||
  "$top/scripts/setup" bench

bench_build=$top/build/host-bench
(cd "$top" && cmake --preset host-bench >/dev/null && cmake --build --preset host-bench --target slow_fuse treelist >/dev/null)
slow_fuse=$bench_build/slow_fuse
TREELIST=${TREELIST:-$bench_build/treelist}
mkdir -p "$work"

# The one-thread walk, built from its commit in a worktree outside this checkout, which goes again
# once the program is copied out.
baseline=${BASELINE:-$work/treelist-$baseline_commit}
if [ -z "${BASELINE:-}" ] && [ ! -x "$baseline" ]; then
  echo "building the one-thread walk ($baseline_commit)"
  scratch=$(mktemp -d /tmp/treelist-baseline.XXXXXX)
  trap 'git -C "$top" worktree remove --force "$scratch/src" 2>/dev/null; rm -rf "$scratch"' EXIT
  git -C "$top" worktree add --detach "$scratch/src" "$baseline_commit" >/dev/null 2>&1
  # Its presets differ from today's: configured plainly, the same build type.
  cmake -S "$scratch/src" -B "$scratch/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTREELIST_TESTS=OFF >/dev/null
  cmake --build "$scratch/build" --target treelist >/dev/null
  cp "$scratch/build/treelist" "$baseline"
  git -C "$top" worktree remove --force "$scratch/src"
  rm -rf "$scratch"
  trap - EXIT
fi

# The trees, on the disk's file system under the mount (its own cache stays warm: the delay is the
# storage's cost here).
make_tree() { # ROOT FANOUT FILES DEPTH FIRST_LEVEL_WITH_FILES
  [ -f "$1.done" ] && return
  echo "building the tree $1"
  rm -rf "$1"
  mkdir -p "$1"
  python3 - "$@" <<'EOF'
import os, sys
root, fanout, files, depth, first = sys.argv[1], *map(int, sys.argv[2:6])
def make(path, level):
    for i in range(files if level >= first else 0):
        os.close(os.open("%s/file%d.dat" % (path, i), os.O_WRONLY | os.O_CREAT, 0o644))
    if level < depth:
        for i in range(fanout):
            os.mkdir("%s/sub%d" % (path, i))
            make("%s/sub%d" % (path, i), level + 1)
make(root, 0)
EOF
  touch "$1.done"
}
tree_root() {
  case $1 in
    small) echo "$work/tree-$fanout-$files-$depth" ;;
    wide) echo "$work/tree-wide-$wide_dirs-$wide_files" ;;
    *) echo "unknown tree $1" >&2; exit 2 ;;
  esac
}
for tree in "${trees[@]}"; do
  case $tree in
    small) make_tree "$(tree_root small)" "$fanout" "$files" "$depth" 0 ;;
    wide) make_tree "$(tree_root wide)" "$wide_dirs" "$wide_files" 1 1 ;;
  esac
done

mnt=$work/mnt
mkdir -p "$mnt"
fuse_pid=
unmount() {
  if grep -qs " $mnt fuse" /proc/mounts; then
    umount "$mnt" 2>/dev/null || umount -l "$mnt"
  fi
  if [ -n "$fuse_pid" ]; then
    wait "$fuse_pid" || true
    fuse_pid=
  fi
}
trap 'unmount' EXIT
fuse_options=(--delay-us "$delay_us")
[ "$serial" = 1 ] && fuse_options+=(--serial-dirops)
mount_tree() { # SOURCE REPORT
  unmount
  "$slow_fuse" "${fuse_options[@]}" --report "$2" "$1" "$mnt" &
  fuse_pid=$!
  for ((i = 0; i < 200; i++)); do
    grep -qs " $mnt fuse" /proc/mounts && return
    sleep 0.01
  done
  echo "slow_fuse did not mount $mnt" >&2
  exit 1
}

run_walk() { # WALK CPUS
  local pin=(taskset -c "0-$(($2 - 1))")
  case $1 in
    treelist) "${pin[@]}" "$TREELIST" "$mnt" ;;
    baseline) "${pin[@]}" "$baseline" "$mnt" ;;
    find) TZ=UTC "${pin[@]}" find "$mnt/" -mindepth 1 \( -type d -printf 'd "%p/"\n' \) -o \
            -printf 'f "%p" %s  %Td/%Tm/%TY %TH:%TM:%TS\n' ;;
    bfs) TZ=UTC "${pin[@]}" bfs "$mnt/" -mindepth 1 \( -type d -printf 'd "%p/"\n' \) -o \
           -printf 'f "%p" %s  %Td/%Tm/%TY %TH:%TM:%TS\n' ;;
    fd_stat) "${pin[@]}" fdfind -u --changed-before '2999-01-01 00:00:00' . "$mnt/" ;;
    *) echo "unknown walk $1" >&2; exit 2 ;;
  esac >"$work/out.$1"
}

# The listing of every run against treelist's (find and bfs: the same records sorted, fractions of
# a second dropped; fd: as many entries).
check_listing() { # WALK TREE
  local reference=$work/reference.$2
  case $1 in
    treelist | baseline)
      if [ ! -f "$reference" ]; then
        cp "$work/out.$1" "$reference"
        sort "$reference" >"$reference.sorted"
      fi
      cmp -s "$work/out.$1" "$reference" ;;
    find | bfs) cmp -s "$reference.sorted" <(sed 's/\(:[0-9][0-9]\)\.[0-9]*$/\1/' "$work/out.$1" | sort) ;;
    fd_stat) [ "$(wc -l <"$work/out.$1")" = "$(wc -l <"$reference")" ] ;;
  esac || { echo "$1 listed $2 otherwise than treelist" >&2; exit 1; }
}

# A run the passthrough answered with an error (ENOENT aside) did not see the tree as it is.
check_report() {
  grep -q ' errors=0$' "$1" || { echo "slow_fuse answered errors: $(cat "$1")" >&2; exit 1; }
}

processors=$(nproc)
cpus_of() { if [ "$1" = all ]; then echo "$processors"; else echo "$1"; fi; }

results=$work/results
: >"$results"
echo "delay $delay_us us a call$([ "$serial" = 1 ] && echo ", one call at a time within a directory"); load average $(cut -d' ' -f1-3 /proc/loadavg)"
for tree in "${trees[@]}"; do
  root=$(tree_root "$tree")
  rm -f "$work/reference.$tree" "$work/reference.$tree.sorted"
  # The reference listing comes first, from treelist on all processors (a run of its own, not timed).
  mount_tree "$root" "$work/report.check"
  run_walk treelist "$processors"
  unmount
  check_report "$work/report.check"
  check_listing treelist "$tree"
  echo "$tree: $(wc -l <"$work/reference.$tree") entries"
  for ((round = 0; round < rounds; round++)); do
    for ((c = 0; c < ${#cpu_counts[@]}; c++)); do
      cpus=$(cpus_of "${cpu_counts[$c]}")
      for ((k = 0; k < ${#walks[@]}; k++)); do
        walk=${walks[$(((round + c + k) % ${#walks[@]}))]}
        mount_tree "$root" "$work/report.$walk"
        start=$EPOCHREALTIME
        run_walk "$walk" "$cpus"
        end=$EPOCHREALTIME
        unmount
        check_report "$work/report.$walk"
        check_listing "$walk" "$tree"
        echo "$tree ${cpu_counts[$c]} $walk $round $start $end $(cat "$work/report.$walk")" >>"$results"
        printf '  %-5s %-4s %-9s %7.2f s  %s\n' "$tree" "${cpu_counts[$c]}" "$walk" \
          "$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')" "$(cut -d' ' -f1-3 "$work/report.$walk")"
      done
    done
  done
done

python3 - "$results" "$delay_us" <<'EOF'
import statistics, sys
results, delay_us = sys.argv[1], sys.argv[2]
runs = {}
order_trees, order_cpus, order_walks = [], [], []
for line in open(results):
    tree, cpus, walk, round_, start, end, *fields = line.split()
    figures = dict(f.split("=") for f in fields)
    figures["time"] = float(end) - float(start)
    runs.setdefault((tree, cpus, walk), []).append(figures)
    for seen, value in ((order_trees, tree), (order_cpus, cpus), (order_walks, walk)):
        if value not in seen:
            seen.append(value)

def median(tree, cpus, walk, key):
    values = [float(r[key]) for r in runs.get((tree, cpus, walk), [])]
    return statistics.median(values) if values else None

print("\nseconds a run (median), / the one-thread walk on as many processors; calls in flight: peak / mean")
for tree in order_trees:
    print("\n%s tree, delay %s us a call" % (tree, delay_us))
    print("| processors | " + " | ".join(order_walks) + " |")
    print("|---" * (len(order_walks) + 1) + "|")
    for cpus in order_cpus:
        cells = []
        base = median(tree, cpus, "baseline", "time")
        for walk in order_walks:
            time = median(tree, cpus, walk, "time")
            if time is None:
                cells.append("-")
                continue
            peak = max(int(r["peak"]) for r in runs[(tree, cpus, walk)])
            mean = median(tree, cpus, walk, "mean")
            ratio = " (%.2f)" % (time / base) if base and walk != "baseline" else ""
            cells.append("%.2f s%s, %d / %.1f" % (time, ratio, peak, mean))
        print("| %s | %s |" % (cpus, " | ".join(cells)))
    calls = {walk: median(tree, order_cpus[-1], walk, "calls") for walk in order_walks}
    print("calls a run (%s processors): %s" % (order_cpus[-1], ", ".join(
        "%s %d" % (w, c) for w, c in calls.items() if c is not None)))

def goal(text, met):
    print("  %-62s %s" % (text, "met" if met else "MISSED"))
print("\ngoals (treelist)")
for tree in order_trees:
    for cpus, least in (("all", 40), ("2", 12)):
        mean = median(tree, cpus, "treelist", "mean")
        if mean is not None:
            goal("%s tree, %s processors: mean in flight %.1f (at least %d)" % (tree, cpus, mean, least), mean >= least)
    if tree == "wide":
        for cpus in order_cpus:
            time, base = median(tree, cpus, "treelist", "time"), median(tree, cpus, "baseline", "time")
            if time is not None and base:
                goal("wide tree, %s processors: %.2f of the one-thread time (at most 0.2)" % (cpus, time / base),
                     time / base <= 0.2)
EOF
