#!/usr/bin/env bash
# A libFuzzer session on the Nikon link's parsers (PTP/IP packets, PTP
# datasets, the 0x9010 payload, the PIN, mDNS messages). Not part of the test
# run.
#
#   tests/fuzz/fuzz_ptpip.sh [SECONDS]      (default 300)
#
# Environment: FUZZ_WORK (default build/fuzz-ptpip: corpus, crashes,
# binary), FUZZ_JOBS (parallel fuzzing processes, default 2).
#
# The parsers are pure byte code (src/nikon/ptpip.cpp, datasets.cpp,
# transport_error.cpp, mdns_message.cpp, pairing_error.cpp), built with clang (libFuzzer),
# AddressSanitizer and UndefinedBehaviorSanitizer. A crash input is written
# to $FUZZ_WORK/crashes/; replay it with `$FUZZ_WORK/ptpip_packet_fuzz FILE`
# and keep it as a test case of tests/nikon/codec_test.cpp once fixed.
set -euo pipefail
. "$(dirname "$0")/fuzz_common.sh"
fuzz_setup fuzz-ptpip "$@"

fuzz_need clang libclang-rt-14-dev libboost-dev libfmt-dev python3

mkdir -p "$work/seeds" "$work/corpus" "$work/crashes"

# Seeds: what the camera simulator sends (init ack, responses, events, data
# phases, datasets) and an mDNS answer.
python3 - "$work/seeds" "$top/tests/tools/ptpip_camera" <<'PY'
import os, struct, sys
sys.path.insert(0, sys.argv[2])
import camera
out = sys.argv[1]
def put(name, data):
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
ack = camera.packet(2, struct.pack("<I", 1) + bytes(range(16)) + "Z 6_2001234".encode("utf-16-le") + b"\0\0"
                    + struct.pack("<I", 0x10000))
put("init_ack", ack)
put("response", camera.response(0x2001, 1000, [1, 2]))
put("events", camera.event_packet(0x4002, 0, [7]) + camera.event_packet(0x400D, 55))
put("devinfo", camera.device_info())
obj = camera.CardObject({"handle": 3, "name": "DCIM/100NIKON/DSC_0003.JPG", "size": 10})
put("objectinfo", obj.object_info())
put("transfer", b"\x02" + struct.pack("<I", 3) + camera.ptp_string("DCIM/100NIKON/DSC_0003.JPG"))
put("handles", camera.u32_array([5, 9, 12]))
put("pin", bytes([1, 2, 3, 4, 5, 6]))
data = camera.packet(9, struct.pack("<IQ", 1, 4)) + camera.packet(12, struct.pack("<I", 1) + b"abcd") + camera.response(0x2001, 1)
put("data_phase", data)
mdns = bytes.fromhex("000084000000000300000000045f707470045f746370056c6f63616c00000c000100001194000e0b5a20365f32303031323334c00c")
put("mdns", mdns)
PY

src=(ptpip datasets transport_error mdns_message pairing_error)
flags=(-std=c++2b -g -O1 -I"$top/src" -include "$top/tests/fuzz/clang14_expected.h" -DFMT_HEADER_ONLY)
objects=()
for s in "${src[@]}"; do
  clang++ "${flags[@]}" -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined \
    -c "$top/src/nikon/$s.cpp" -o "$work/$s.o"
  objects+=("$work/$s.o")
done
clang++ "${flags[@]}" -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  "$top/tests/fuzz/ptpip_packet_fuzz.cpp" "${objects[@]}" -o "$work/ptpip_packet_fuzz"

echo "fuzzing for ${seconds}s with $jobs processes; corpus in $work/corpus"
status=0
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  "$work/ptpip_packet_fuzz" "$work/corpus" "$work/seeds" \
  -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
  -fork="$jobs" -ignore_crashes=1 -artifact_prefix="$work/crashes/" \
  >"$work/fuzz.log" 2>&1 || status=$?
tail -n 5 "$work/fuzz.log"

fuzz_findings crash timeout oom leak
if [ ${#found[@]} -eq 0 ]; then
  echo "no crash found (libFuzzer exit status $status)"
  exit 0
fi
echo "${#found[@]} finding(s) in $work/crashes:"
printf '  %s\n' "${found[@]}"
exit 1
