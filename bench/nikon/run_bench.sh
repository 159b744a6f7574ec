#!/usr/bin/env bash
# The Nikon live download path against a plain TCP copy on loopback.
#
#   bench/nikon/run_bench.sh [RUNS] [COUNT]     (defaults 3 and 40)
#
# Ours: bench_nikon_download (build/bench/nikon) drains COUNT photos of
# 8 MiB from the PTP/IP camera simulator (tests/tools/ptpip_camera, python3
# asyncio, 1 MiB Data packets) with NIKON_AdvancedTransfer, GetObjectInfo and
# GetPartialObject pieces of 1 MiB into files of an upload folder.
# Plain copy: the same COUNT x 8 MiB as one raw TCP stream, sent by socat
# from a file and received by socat into a file, 1 MiB buffers on both
# sides. Median of RUNS runs each.
# Needs the build (scripts/build) and socat.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${OSTREL_BUILD_DIR:-$top/build}
guard=$top/bench/lib/load_guard.py
load_start=$(python3 "$guard" now)
runs=${1:-3}
count=${2:-40}
work=$build/bench-nikon
mkdir -p "$work"
photo=$work/photo-8mib.jpg
if [ ! -f "$photo" ]; then
  { printf '\xff\xd8'; head -c $((8 * 1024 * 1024 - 4)) /dev/urandom; printf '\xff\xd9'; } > "$photo"
fi
stream=$work/stream.bin
rm -f "$stream"
for _ in $(seq "$count"); do cat "$photo" >> "$stream"; done
total=$(stat -c %s "$stream")

median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

ours_rate=(); ours_secs=(); ours_peak=()
for _ in $(seq "$runs"); do
  line=$("$build/bench/nikon/bench_nikon_download" "$top/tests/tools/ptpip_camera/camera.py" "$photo" "$count" "$work/upload")
  echo "ours:  $line"
  ours_secs+=("$(echo "$line" | awk '{print $6}')")
  ours_rate+=("$(echo "$line" | awk '{print $8}')")
  ours_peak+=("$(echo "$line" | awk '{print $12}')")
done

plain_secs=()
for _ in $(seq "$runs"); do
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  socat -u -b 1048576 TCP-LISTEN:"$port",bind=127.0.0.1,reuseaddr OPEN:"$work/received.bin",creat,trunc &
  receiver=$!
  for _ in $(seq 250); do ss -ltnH "sport = :$port" | grep -q . && break; sleep 0.02; done
  start=$(date +%s.%N)
  socat -u -b 1048576 OPEN:"$stream" TCP:127.0.0.1:"$port"
  wait "$receiver"
  end=$(date +%s.%N)
  got=$(stat -c %s "$work/received.bin")
  [ "$got" = "$total" ] || { echo "plain copy received $got of $total bytes" >&2; exit 1; }
  secs=$(echo "$end - $start" | bc -l)
  echo "plain: seconds $secs"
  plain_secs+=("$secs")
done
rm -f "$work/received.bin" "$stream"

o_secs=$(printf '%s\n' "${ours_secs[@]}" | median)
o_rate=$(printf '%s\n' "${ours_rate[@]}" | median)
o_peak=$(printf '%s\n' "${ours_peak[@]}" | median)
p_secs=$(printf '%s\n' "${plain_secs[@]}" | median)
p_rate=$(echo "$total / 1048576 / $p_secs" | bc -l)
printf '\n%d photos of 8 MiB (%d bytes), median of %d runs\n' "$count" "$total" "$runs"
printf '| path | time (s) | throughput (MiB/s) |\n|---|---|---|\n'
printf '| Nikon live download path (simulator -> upload folder) | %.2f | %.0f |\n' "$o_secs" "$o_rate"
printf '| plain TCP copy (socat -> socat, 1 MiB buffers) | %.2f | %.0f |\n' "$p_secs" "$p_rate"
printf 'peak resident memory above idle: %.1f MiB (goal <= 64 MiB)\n' "$(echo "$o_peak / 1024" | bc -l)"
python3 "$guard" report --start "$load_start" --figure "throughput ratio (ours / plain copy)" \
  --value "$(echo "$o_rate / $p_rate" | bc -l)" --goal 0.6 --at-least
