#!/usr/bin/env bash
# Imports N JPEG originals of 24 MP into one session and does the same work
# with command-line tools, side by side: vipsthumbnail for the proxy (2560 px,
# quality 85) and, from it, the thumbnail (512 px, quality 75), b3sum of the
# original and cp into the session folder, run over the files with as many
# parallel jobs as the import has workers. Records wall time and peak memory
# (/usr/bin/time). Goal: the import takes at most 1.5 times the tools' time,
# and its peak memory stays within 2 decoded originals per worker.
#
#   bench/import/compare_tools.sh [FILES] [WORKERS]     (default 100 files, 3 workers)
#
# Environment: OSTREL_BUILD_DIR (default build/), BENCH_WIDTH / BENCH_HEIGHT
# (default 6000 x 4000). Needs imagemagick, libvips-tools, b3sum and time
# (scripts/packages/ingest.txt).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${OSTREL_BUILD_DIR:-$top/build}
guard=$top/bench/lib/load_guard.py
load_start=$(python3 "$guard" now)
files=${1:-100}
workers=${2:-3}
width=${BENCH_WIDTH:-6000}
height=${BENCH_HEIGHT:-4000}

for tool in convert vipsthumbnail b3sum; do
  command -v $tool >/dev/null || { echo "$tool missing: run scripts/setup" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "/usr/bin/time missing: run scripts/setup" >&2; exit 1; }
cmake --build "$build" --target bench_import >/dev/null
bench=$build/bench/import/bench_import

work=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-import-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/originals"
# One photo-like original (smooth gradients and noise, quality 92), then
# copies that differ by a trailer after the end of the image, so that every
# file has its own content hash.
convert -size "${width}x${height}" plasma:fractal -seed 7 -attenuate 0.3 +noise Gaussian -quality 92 \
  "$work/base.jpg"
for ((i = 0; i < files; i++)); do
  { cat "$work/base.jpg"; printf 'ostrel-bench-%05d' "$i"; } >"$work/originals/IMG_$(printf %04d "$i").JPG"
done
echo "input: $files JPEG files of ${width}x${height}, $(stat -c %s "$work/base.jpg") bytes each; $(nproc) cores; $workers workers"

# The same work with tools, one job per file.
cat >"$work/tools.sh" <<'TOOLS'
#!/usr/bin/env bash
set -euo pipefail
src=$1 out=$2
name=$(basename "$src")
vipsthumbnail "$src" --size 2560x2560 -o "$out/proxy/${name%.*}.jpg[Q=85]"
vipsthumbnail "$out/proxy/${name%.*}.jpg" --size 512x512 -o "$out/thumbs/${name%.*}.jpg[Q=75]"
cp "$src" "$out/raw/$name"
b3sum --no-names "$out/raw/$name" >/dev/null
sha256sum "$out/proxy/${name%.*}.jpg" >/dev/null
TOOLS
chmod +x "$work/tools.sh"

ours() {
  rm -rf "$work/ours"
  mkdir -p "$work/ours"
  /usr/bin/time -f "%e %M" -o "$work/time.txt" "$bench" "$work/originals" "$work/ours" "$workers" >/dev/null 2>"$work/ours.err" || {
    cat "$work/ours.err" >&2
    exit 1
  }
  cat "$work/time.txt"
}
theirs() {
  rm -rf "$work/theirs"
  mkdir -p "$work/theirs/proxy" "$work/theirs/thumbs" "$work/theirs/raw"
  /usr/bin/time -f "%e %M" -o "$work/time.txt" bash -c \
    "ls '$work/originals'/* | xargs -P $workers -I{} '$work/tools.sh' {} '$work/theirs'" >/dev/null 2>&1
  cat "$work/time.txt"
}

# Warm the page cache.
cat "$work/originals"/* >/dev/null
read -r ours_s ours_kib < <(ours)
read -r theirs_s theirs_kib < <(theirs)
read -r ours2_s ours2_kib < <(ours)
read -r theirs2_s theirs2_kib < <(theirs)
best() { awk -v a="$1" -v b="$2" 'BEGIN {print (a < b) ? a : b}'; }
ours_s=$(best "$ours_s" "$ours2_s")
theirs_s=$(best "$theirs_s" "$theirs2_s")
ours_kib=$(( ours_kib > ours2_kib ? ours_kib : ours2_kib ))
decoded_mib=$(( width * height * 3 / 1048576 ))
echo "import:      ${ours_s} s, peak ${ours_kib} KiB ($(( ours_kib / 1024 )) MiB)"
echo "tools:       ${theirs_s} s (vipsthumbnail x2 + cp + b3sum + sha256sum per file, $workers jobs)"
ratio=$(awk -v a="$ours_s" -v b="$theirs_s" 'BEGIN {printf "%.4f", a / b}')
python3 "$guard" report --start "$load_start" --figure "time ratio (import / tools)" --value "$ratio" --goal 1.5
echo "memory goal: <= $(( 2 * decoded_mib * workers )) MiB (2 x ${decoded_mib} MiB decoded original x $workers workers)"
