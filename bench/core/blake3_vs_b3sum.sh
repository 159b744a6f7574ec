#!/usr/bin/env bash
# BLAKE3 of a 1 GiB file: ostrel-hash (our blake3_file_hex) against b3sum,
# with all cores and with one thread, each pair doing the same work. The
# file sits in a temporary folder, is read once beforehand so every run
# hashes from the page cache, and is removed at the end.
#   bench/core/blake3_vs_b3sum.sh [path/to/ostrel-hash] [runs]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
ours=${1:-${OSTREL_BUILD_DIR:-$top/build}/bench/core/ostrel-hash}
runs=${2:-5}
guard=$top/bench/lib/load_guard.py
load_start=$(python3 "$guard" now)
size_mib=${OSTREL_BENCH_MIB:-1024}

[ -x "$ours" ] || { echo "ostrel-hash not found at $ours (build it: cmake --build build --target ostrel-hash)" >&2; exit 1; }
command -v b3sum >/dev/null || { echo "b3sum not installed (scripts/setup)" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
file=$tmp/data.bin
head -c $((size_mib * 1024 * 1024)) /dev/urandom > "$file"
cat "$file" > /dev/null

a=$("$ours" "$file" | cut -d' ' -f1)
b=$(b3sum --no-names "$file")
if [ "$a" != "$b" ]; then
  echo "MISMATCH: ostrel-hash $a, b3sum $b" >&2
  exit 1
fi

# Both programs do the same work in each pair below: the same bytes from the
# page cache, the same number of threads and the same way of reading them
# (b3sum maps the file unless --no-mmap; ostrel-hash reads it in pieces, so
# the single-thread pair compares reading with reading). Whole processes,
# best wall time of `runs`, with the CPU time (user + system) of that run.
python3 - "$size_mib" "$runs" "$ours" "$file" <<'PY'
import os, resource, subprocess, sys, time
mib, runs, ours, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
gib = mib / 1024

def best(cmd):
    subprocess.run(cmd, stdout=subprocess.DEVNULL, check=True)  # warm-up
    out = None
    for _ in range(runs):
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        t = time.perf_counter()
        subprocess.run(cmd, stdout=subprocess.DEVNULL, check=True)
        wall = time.perf_counter() - t
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
        if out is None or wall < out[0]:
            out = (wall, cpu)
    return out

pairs = [
    ("all cores, each its own way", [ours, path], ["b3sum", path]),
    ("all cores, file mapped by b3sum", [ours, path], ["b3sum", "--num-threads", str(os.cpu_count()), path]),
    ("one thread, both reading", [ours, "--threads", "1", path], ["b3sum", "--no-mmap", path]),
    ("one thread, b3sum mapping", [ours, "--threads", "1", path], ["b3sum", "--num-threads", "1", path]),
]
print(f"BLAKE3 of {mib} MiB from the page cache, best of {runs} runs, {os.cpu_count()} cores")
print(f"  {'':34} {'ostrel-hash':>22}   {'b3sum':>22}   ratio")
for name, a, b in pairs:
    (wa, ca), (wb, cb) = best(a), best(b)
    print(f"  {name:<34} {wa:6.3f} s {gib / wa:5.2f} GiB/s cpu {ca:5.2f} s"
          f"   {wb:6.3f} s {gib / wb:5.2f} GiB/s cpu {cb:5.2f} s   {wb / wa:5.2f}x")
print("ratio: b3sum's wall time over ours (above 1: ours is faster). A b3sum built without")
print("its SIMD code shows as a high CPU time for the same bytes (compare the cpu columns).")
PY
python3 "$guard" report --start "$load_start"
