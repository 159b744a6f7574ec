#!/usr/bin/env bash
# Times `ostrel-raw-decoder decode` against LibRaw's own dcraw_emu on a
# 24-megapixel DNG written by the tests' fixture writer, and records the peak
# memory of both. Goal: ostrel-raw-decoder takes at most 1.2 times as long.
#
#   bench/raw_decoder/compare_dcraw_emu.sh [RUNS]      (default 5 runs each)
#
# Environment: OSTREL_BUILD_DIR (default build/), BENCH_WIDTH / BENCH_HEIGHT
# (default 6000 x 4000). Needs libraw-bin (dcraw_emu) and time (/usr/bin/time),
# both listed in scripts/packages/raw-decoder.txt.
#
# dcraw_emu runs with the settings closest to ours: camera white balance (-w),
# sRGB output (-o 1), AHD demosaicing (-q 3, LibRaw's default and ours), no
# automatic brightening (-W), the camera's white level (-c 0), no rotation
# (-t 0), the whole file read into memory (-mem), 8-bit output to a file (-Z).
# Both write about the same number of bytes (PPM against our ORWB file).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${OSTREL_BUILD_DIR:-$top/build}
guard=$top/bench/lib/load_guard.py
load_start=$(python3 "$guard" now)
runs=${1:-5}
width=${BENCH_WIDTH:-6000}
height=${BENCH_HEIGHT:-4000}

command -v dcraw_emu >/dev/null || { echo "dcraw_emu missing: run scripts/setup" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time missing: run scripts/setup" >&2; exit 1; }
cmake --build "$build" --target ostrel-raw-decoder raw_decoder_make_dng >/dev/null
decoder=$build/ostrel-raw-decoder
make_dng=$build/tests/raw_decoder/raw_decoder_make_dng

work=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-raw-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
"$make_dng" "$work/bench.dng" "$width" "$height"
echo "input: ${width}x${height} DNG, $(stat -c %s "$work/bench.dng") bytes; $(nproc) cores"

# one run: prints "<seconds> <peak KiB>"
measure() {
  /usr/bin/time -f "%e %M" -o "$work/time.txt" "$@" >/dev/null 2>"$work/stderr.txt" || {
    echo "failed: $*" >&2
    cat "$work/stderr.txt" >&2
    exit 1
  }
  cat "$work/time.txt"
}
ours() { measure "$decoder" decode --input "$work/bench.dng" --output "$work/out.bin"; }
theirs() { measure dcraw_emu -w -o 1 -q 3 -W -c 0 -t 0 -mem -Z "$work/out.ppm" "$work/bench.dng"; }

# warm the page cache and both programs
ours >/dev/null
theirs >/dev/null

: >"$work/ours.txt"
: >"$work/theirs.txt"
for ((i = 0; i < runs; i++)); do # alternate, so that both see the same machine
  ours >>"$work/ours.txt"
  theirs >>"$work/theirs.txt"
done

median() { sort -n -k"$2" "$1" | awk -v k="$2" '{v[NR] = $k} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
ours_s=$(median "$work/ours.txt" 1)
theirs_s=$(median "$work/theirs.txt" 1)
ours_kb=$(sort -n -k2 "$work/ours.txt" | tail -1 | cut -d' ' -f2)
theirs_kb=$(sort -n -k2 "$work/theirs.txt" | tail -1 | cut -d' ' -f2)
ratio=$(awk -v a="$ours_s" -v b="$theirs_s" 'BEGIN {printf "%.2f", a / b}')

printf '%-22s %12s %16s\n' "program" "median (s)" "peak RSS (MiB)"
printf '%-22s %12s %16.0f\n' "ostrel-raw-decoder" "$ours_s" "$(awk -v k="$ours_kb" 'BEGIN {print k / 1024}')"
printf '%-22s %12s %16.0f\n' "dcraw_emu" "$theirs_s" "$(awk -v k="$theirs_kb" 'BEGIN {print k / 1024}')"
echo "($runs runs each)"
verdict=$(python3 "$guard" report --start "$load_start" --figure "time ratio (ours / dcraw_emu)" --value "$ratio" --goal 1.2)
echo "$verdict"
# A missed goal fails the script; a loaded machine only withholds the "met".
if echo "$verdict" | tail -1 | grep -q -- '— not met'; then exit 1; fi
