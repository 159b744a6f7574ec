#!/usr/bin/env bash
# Times the same import with two builds of bench_import, alternately: the
# cost of a change to the import (for instance the staging of a photo's
# files until its row goes in). N JPEG originals of 24 MP, one new catalog
# per run, best of R runs each, page cache warm.
#
#   bench/import/compare_builds.sh BEFORE_BENCH AFTER_BENCH [FILES] [WORKERS] [RUNS]
#       (default 100 files, 3 workers, 2 runs each)
#
# Build the "before" program from a checkout of the earlier commit
# (git archive COMMIT | tar -x -C DIR; cmake -S DIR -B DIR-build -G Ninja
# -DOSTREL_WEBGPU_LIBRARY=OFF; cmake --build DIR-build --target bench_import).
# Needs imagemagick (scripts/packages/ingest.txt).
set -euo pipefail
before=$1 after=$2
files=${3:-100}
workers=${4:-3}
runs=${5:-2}
top=$(cd "$(dirname "$0")/../.." && pwd)
guard=$top/bench/lib/load_guard.py
load_start=$(python3 "$guard" now)
width=${BENCH_WIDTH:-6000}
height=${BENCH_HEIGHT:-4000}

work=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-import-ab-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/originals"
convert -size "${width}x${height}" plasma:fractal -seed 7 -attenuate 0.3 +noise Gaussian -quality 92 \
  "$work/base.jpg"
for ((i = 0; i < files; i++)); do
  { cat "$work/base.jpg"; printf 'ostrel-bench-%05d' "$i"; } >"$work/originals/IMG_$(printf %04d "$i").JPG"
done
cat "$work/originals"/* >/dev/null
echo "input: $files JPEG files of ${width}x${height}; $(nproc) cores; $workers workers; $runs runs each"

# One import: "WALL CPU", the program's own wall time and the processor
# time (user + system) it used, which a busy machine disturbs far less.
one() {
  rm -rf "$work/run"
  mkdir -p "$work/run"
  python3 - "$1" "$work/originals" "$work/run" "$workers" <<'PY'
import resource, subprocess, sys
out = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, check=True)
use = resource.getrusage(resource.RUSAGE_CHILDREN)
print(out.stderr.strip().splitlines()[-1].split()[0], f"{use.ru_utime + use.ru_stime:.2f}")
PY
}
best_before=999999 best_after=999999 cpu_before=999999 cpu_after=999999
least() { awk -v x="$1" -v y="$2" 'BEGIN {print (x < y) ? x : y}'; }
for ((r = 0; r < runs; r++)); do
  # Alternate which goes first, so that neither always meets the other's
  # leftovers in the page cache.
  if ((r % 2 == 0)); then
    b=$(one "$before")
    a=$(one "$after")
  else
    a=$(one "$after")
    b=$(one "$before")
  fi
  read -r bw bc <<<"$b"
  read -r aw ac <<<"$a"
  echo "run $((r + 1)): before ${bw} s (cpu ${bc} s), after ${aw} s (cpu ${ac} s)"
  best_before=$(least "$bw" "$best_before") best_after=$(least "$aw" "$best_after")
  cpu_before=$(least "$bc" "$cpu_before") cpu_after=$(least "$ac" "$cpu_after")
done
echo "before: ${best_before} s, cpu ${cpu_before} s"
echo "after:  ${best_after} s, cpu ${cpu_after} s"
awk -v a="$best_after" -v b="$best_before" -v ca="$cpu_after" -v cb="$cpu_before" \
  'BEGIN {printf "ratio:  %.3f wall, %.3f cpu (after / before)\n", a / b, ca / cb}'
python3 "$guard" report --start "$load_start"
