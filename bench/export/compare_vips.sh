#!/usr/bin/env bash
# Times the export of N photos of 24 megapixels (6000 x 4000 JPEG) at a long
# edge of 2048 px and quality 85 through the export job (render, Lanczos-3
# resize, sRGB profile, EXIF, JPEG), against `vips thumbnail` + `vips copy`
# doing the same resize and encode, and records the peak memory of both.
#
#   bench/export/compare_vips.sh [N]      (default 50 photos)
#
# Environment: OSTREL_BUILD_DIR (default build/). Needs libvips-tools, time
# and imagemagick (scripts/packages/export.txt).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${OSTREL_BUILD_DIR:-$top/build}
guard=$top/bench/lib/load_guard.py
load_start=$(python3 "$guard" now)
count=${1:-50}
command -v vips >/dev/null || { echo "vips missing: run scripts/setup" >&2; exit 1; }
cmake --build "$build" --target export_batch >/dev/null
work=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-export-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/in" "$work/ours" "$work/vips"
convert -size 6000x4000 plasma:fractal -seed 7 -quality 92 "$work/in/photo_000.jpg"
for i in $(seq 1 $((count - 1))); do cp "$work/in/photo_000.jpg" "$(printf "%s/in/photo_%03d.jpg" "$work" "$i")"; done

/usr/bin/time -f "%e %M" -o "$work/ours.time" "$build/bench/export/export_batch" "$work/ours" "$work"/in/*.jpg >/dev/null 2>&1
/usr/bin/time -f "%e %M" -o "$work/vips.time" bash -c '
  for f in "$1"/in/*.jpg; do
    b=$(basename "$f" .jpg)
    vips thumbnail "$f" "$1/vips/$b.v" 2048 --size down
    vips copy "$1/vips/$b.v" "$1/vips/$b.jpg[Q=85,strip=false]"
    rm -f "$1/vips/$b.v"
  done' _ "$work"
read -r ours_s ours_kb < "$work/ours.time"
read -r vips_s vips_kb < "$work/vips.time"
echo "photos: $count (6000x4000 -> 2048 long edge, quality 85)"
echo "ostrel export job : ${ours_s} s, peak ${ours_kb} KiB"
echo "vips thumbnail+copy: ${vips_s} s, peak ${vips_kb} KiB"
ratio=$(awk -v a="$ours_s" -v b="$vips_s" 'BEGIN { printf "%.4f", a / b }')
mem=$(awk -v a="$ours_kb" -v b="$vips_kb" 'BEGIN { printf "%.4f", a / b }')
python3 "$guard" report --start "$load_start" --figure "time ratio (ours / vips)" --value "$ratio" --goal 1.0
python3 "$guard" report --start "$load_start" --figure "peak memory ratio (ours / vips)" --value "$mem" --goal 1.5 | tail -1
