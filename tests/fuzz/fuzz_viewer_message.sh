#!/usr/bin/env bash
# A libFuzzer session on the viewer socket's message parser
# (src/mobile/remote_messages.cpp over the core JSON reader). Not part of
# the test run.
#
#   tests/fuzz/fuzz_viewer_message.sh [SECONDS]      (default 300)
#
# Environment: FUZZ_WORK (default build/fuzz-viewer-message: corpus,
# crashes, binary), FUZZ_JOBS (parallel fuzzing processes, default 2).
# A crash input is written to $FUZZ_WORK/crashes/; replay it with
# `$FUZZ_WORK/viewer_message_fuzz FILE`.
set -euo pipefail
. "$(dirname "$0")/fuzz_common.sh"
fuzz_setup fuzz-viewer-message "$@"

fuzz_need clang libclang-rt-14-dev libfmt-dev nlohmann-json3-dev

mkdir -p "$work/seeds" "$work/corpus" "$work/crashes"
# Seeds: what the tablet simulator sends.
printf '%s' '{"type":"hello","payload":{"v":1,"deviceId":"IPAD-1","deviceName":"iPad","model":"iPad13,1","os":"iPadOS 17","appVersion":"2.1","role":"inbox","features":["inbox"]}}' >"$work/seeds/hello"
printf '%s' '{"type":"hello","payload":{"v":2,"deviceName":"  ","x":null}}' >"$work/seeds/hello_v2"
printf '%s' '{"type":"log","msg":"\u00e9cran noir"}' >"$work/seeds/log"
printf '%s' '{"type":"outbox:failed","payload":{"batchId":"0b7b6c0e-5a7f-4e0c-9d55-5f3c2a1e0001","fileId":"2","reason":"plein"}}' >"$work/seeds/ack"
printf '%s' '{"type":"stroke","payload":{"photoId":"p1","points":[[0.1,0.2],[0.3,0.4]]},"type":"view"}' >"$work/seeds/command"

fuzz_build viewer_message_fuzz mobile/remote_messages.cpp core/json.cpp core/record.cpp core/number_text.cpp core/text.cpp
fuzz_run viewer_message_fuzz 20000
fuzz_report
