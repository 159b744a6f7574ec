#!/usr/bin/env bash
# Times a 3 x 2 board of six 12-megapixel photos (4000 x 3000 JPEG,
# ImageMagick plasma) on a 3600 x 2400 canvas through `render_board`, against
# `vips thumbnail` of the six photos to their cells plus `vips arrayjoin`
# into one JPEG, on the same files, one after the other.
#
#   bench/boards/compare_vips.sh [REPEATS]     (default 3)
#
# Environment: OSTREL_BUILD_DIR (default build/). Needs libvips-tools and
# imagemagick.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${OSTREL_BUILD_DIR:-$top/build}
guard=$top/bench/lib/load_guard.py
load_start=$(python3 "$guard" now)
repeats=${1:-3}
command -v vips >/dev/null || { echo "vips missing: run scripts/setup" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-boards-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
for i in 0 1 2 3 4 5; do
  convert -seed $((i + 3)) -size 4000x3000 plasma:fractal -quality 92 "$work/photo$i.jpg"
done
ours=$( { OSTREL_BENCH_BOARD_PHOTOS="$work" "$build/bench/boards/bench_boards" \
  --benchmark_filter='BM_RenderBoard_3x2' --benchmark_format=csv 2>/dev/null; } |
  awk -F, '/BM_RenderBoard/ { printf "%.3f", $3 / 1000 }')
start=$(date +%s.%N)
for r in $(seq "$repeats"); do
  for i in 0 1 2 3 4 5; do
    vips thumbnail "$work/photo$i.jpg" "$work/cell$i.v" 1192 --height 894
  done
  vips arrayjoin "$work/cell0.v $work/cell1.v $work/cell2.v $work/cell3.v $work/cell4.v $work/cell5.v" \
    "$work/board.jpg[Q=90]" --across 3 --shim 12
done
end=$(date +%s.%N)
vips_s=$(awk -v a="$start" -v b="$end" -v n="$repeats" 'BEGIN { printf "%.3f", (b - a) / n }')
echo "board of six 4000x3000 photos on 3600x2400"
echo "ostrel render_board : ${ours} s a board"
echo "vips thumbnail x6 + arrayjoin: ${vips_s} s a board"
ratio=$(awk -v a="$ours" -v b="$vips_s" 'BEGIN { printf "%.4f", a / b }')
python3 "$guard" report --start "$load_start" --figure "time ratio (ours / vips)" --value "$ratio" --goal 1.5
