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

fuzz_build ptpip_packet_fuzz nikon/ptpip.cpp nikon/datasets.cpp nikon/transport_error.cpp nikon/mdns_message.cpp \
  nikon/pairing_error.cpp core/text.cpp
fuzz_run ptpip_packet_fuzz 65536
fuzz_report
