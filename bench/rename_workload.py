#!/usr/bin/env python3
"""bench/rename_workload.py TREELIST [DIR...]: the entries of one directory renamed away and back
without pause while treelist and find list it. For each DIR (default /dev/shm and /tmp: tmpfs and
the disk's file system) and for 3,000 files and 3,000 subdirectories, ROUNDS runs of each tool
(default 10, the environment variable ROUNDS); prints per tool the entries missed and repeated per
run (least to most). Not a test: the outcome depends on the machine's timing."""
import multiprocessing
import os
import shutil
import subprocess
import sys
import tempfile

COUNT = 3000


def renamer(root, away, stop):
    while not stop.is_set():
        for i in range(COUNT):
            name = "s%d" % i
            try:
                os.rename(os.path.join(root, name), os.path.join(away, name))
                os.rename(os.path.join(away, name), os.path.join(root, name))
            except OSError:
                pass


def counts(lines, root):
    seen = {}
    for line in lines:
        start, end = line.find('"'), line.rfind('"')
        path = line[start + 1:end].rstrip("/")
        if os.path.dirname(path) == root.rstrip("/"):
            seen[path] = seen.get(path, 0) + 1
    return COUNT - len(seen), sum(seen.values()) - len(seen)


def run(tool, root):
    if tool == "find":
        out = subprocess.run(["find", root, "-mindepth", "1", "-printf", '"%p"\n'],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
    else:
        out = subprocess.run([tool, root], stdout=subprocess.PIPE).stdout
    return counts(out.decode("utf-8", "replace").splitlines(), root)


def main():
    treelist = sys.argv[1]
    places = sys.argv[2:] or ["/dev/shm", "/tmp"]
    rounds = int(os.environ.get("ROUNDS", "10"))
    for place in places:
        for kind in ("files", "subdirectories"):
            scratch = tempfile.mkdtemp(prefix="renames-", dir=place)
            root, away = os.path.join(scratch, "root"), os.path.join(scratch, "away")
            os.mkdir(root)
            os.mkdir(away)
            for i in range(COUNT):
                path = os.path.join(root, "s%d" % i)
                if kind == "files":
                    open(path, "w").close()
                else:
                    os.mkdir(path)
            stop = multiprocessing.Event()
            worker = multiprocessing.Process(target=renamer, args=(root, away, stop))
            worker.start()
            for tool in (treelist, "find"):
                results = sorted(run(tool, root + "/") for _ in range(rounds))
                missed = sorted(m for m, _ in results)
                repeated = sorted(r for _, r in results)
                print("%-9s %-14s %-10s missed %5d..%-5d repeated %5d..%d" %
                      (place, kind, os.path.basename(tool), missed[0], missed[-1], repeated[0], repeated[-1]))
            stop.set()
            worker.join()
            shutil.rmtree(scratch)


if __name__ == "__main__":
    main()
