#!/usr/bin/env bash
# BLAKE3 of a 1 GiB file: ostrel-hash (our blake3_file_hex) against b3sum,
# both with all cores and with one thread. The file sits in a temporary
# folder, is read once beforehand so every run hashes from the page cache,
# and is removed at the end. Uses hyperfine when installed, else bash's time.
#   bench/core/blake3_vs_b3sum.sh [path/to/ostrel-hash] [runs]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
ours=${1:-${OSTREL_BUILD_DIR:-$top/build}/bench/core/ostrel-hash}
runs=${2:-5}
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

# Best wall time in seconds of `runs` runs of a command.
best_time() {
  if command -v hyperfine >/dev/null; then
    local json=$tmp/h.json
    hyperfine --warmup 1 --runs "$runs" --style none --export-json "$json" "$(printf '%q ' "$@")" >/dev/null
    python3 -c 'import json,sys; print(min(json.load(open(sys.argv[1]))["results"][0]["times"]))' "$json"
  else
    "$@" >/dev/null  # warm-up
    local TIMEFORMAT=%R times=()
    for _ in $(seq "$runs"); do
      times+=("$({ time "$@" >/dev/null; } 2>&1)")
    done
    printf '%s\n' "${times[@]}" | sort -g | head -n 1
  fi
}

t_ours=$(best_time "$ours" "$file")
t_ours1=$(best_time "$ours" --threads 1 "$file")
t_b3=$(best_time b3sum "$file")
t_b31=$(best_time b3sum --num-threads 1 "$file")

python3 - "$size_mib" "$(nproc)" "$t_ours" "$t_ours1" "$t_b3" "$t_b31" <<'PY'
import sys
mib, cores = int(sys.argv[1]), sys.argv[2]
ours, ours1, b3, b31 = map(float, sys.argv[3:])
gib = mib / 1024
def line(name, t): print(f"  {name:<36} {t:8.3f} s  {gib / t:6.2f} GiB/s")
print(f"BLAKE3 of {mib} MiB from the page cache, best of runs, {cores} cores")
line("ostrel-hash (all cores)", ours)
line("b3sum (all cores)", b3)
line("ostrel-hash --threads 1", ours1)
line("b3sum --num-threads 1", b31)
print(f"ratio ostrel/b3sum, all cores:     {b3 / ours:.2f}x the throughput of b3sum")
print(f"ratio ostrel/b3sum, one thread:    {b31 / ours1:.2f}x the throughput of b3sum --num-threads 1")
print(f"ratio ostrel one thread / b3sum:   {b3 / ours1:.2f}x")
PY
