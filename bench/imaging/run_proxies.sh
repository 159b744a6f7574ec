#!/usr/bin/env bash
# Proxy (1920) and thumbnail (512, made from the proxy) of 20 JPEG originals
# of 24 megapixels: bench_imaging_proxies against vipsthumbnail making the
# same two sizes from the same files, run alternately, with wall time and peak
# memory from /usr/bin/time. Usage: run_proxies.sh BUILD_DIR [ROUNDS]
set -euo pipefail
build=${1:?build folder}
rounds=${2:-3}
top=$(cd "$(dirname "$0")/../.." && pwd)
guard=$top/bench/lib/load_guard.py
load_start=$(python3 "$guard" now)
work=$(mktemp -d /tmp/ostrel-imaging-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src" "$work/ours" "$work/vips"

# 20 originals of 6000x4000: a photographic-like base (noise, gradients,
# blur), varied per file so that no two are the same.
convert -size 1500x1000 plasma:fractal -blur 0x1 -resize 6000x4000! "$work/base.png"
for i in $(seq -w 1 20); do
  convert "$work/base.png" -roll +$((10#$i * 97))+$((10#$i * 53)) -modulate 100,$((80 + 10#$i)),$((90 + 10#$i)) \
    -attenuate 0.3 +noise Gaussian -quality 92 -sampling-factor 2x2 "$work/src/img$i.jpg"
done
rm "$work/base.png"

vips_run() {
  for f in "$work"/src/*.jpg; do
    n=$(basename "$f" .jpg)
    vipsthumbnail "$f" -s 1920 -o "$work/vips/${n}_proxy.jpg[Q=85]"
    vipsthumbnail "$work/vips/${n}_proxy.jpg" -s 512 -o "$work/vips/${n}_thumb.jpg[Q=75]"
  done
}
export -f vips_run
export work

for r in $(seq 1 "$rounds"); do
  /usr/bin/time -f "ours  round $r: %e s wall, %U s user, %M KiB peak" \
    "$build/bench/imaging/bench_imaging_proxies" "$work/src" "$work/ours" 2>&1
  /usr/bin/time -f "vips  round $r: %e s wall, %U s user, %M KiB peak (largest single process)" \
    bash -c vips_run 2>&1
  VIPS_CONCURRENCY=1 /usr/bin/time -f "vips1 round $r: %e s wall, %U s user (VIPS_CONCURRENCY=1)" \
    bash -c vips_run 2>&1
done
echo "one decoded original: $((6000 * 4000 * 3 / 1024)) KiB"
python3 "$guard" report --start "$load_start"
