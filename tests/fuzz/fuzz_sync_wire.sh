#!/usr/bin/env bash
# A libFuzzer session on what office-server sync reads from outside: the
# answers of /sync/meta, /sync/push and /sync/pull, push bodies, and the JSON
# payloads it writes in canonical form (src/sync). Not part of the test run.
#
#   tests/fuzz/fuzz_sync_wire.sh [SECONDS]      (default 300)
#
# Environment: FUZZ_WORK (default build/fuzz-sync-wire), FUZZ_JOBS
# (default 2). Replay a crash with `$FUZZ_WORK/sync_wire_fuzz FILE`.
set -euo pipefail
. "$(dirname "$0")/fuzz_common.sh"
fuzz_setup fuzz-sync-wire "$@"

fuzz_need clang libclang-rt-14-dev libfmt-dev nlohmann-json3-dev libsqlite3-dev libssl-dev

mkdir -p "$work/seeds" "$work/corpus" "$work/crashes"
printf '\0%s' '{"protocol_version":1,"receiver_version":"2.0","cabinet_id":null,"server_seq":4,"cursor":3,"practitioner_id":"dr","disk_free_bytes":10,"accepting_writes":false}' >"$work/seeds/meta"
printf '\1%s' '{"accepted":2,"ignored":1,"server_seq":-9,"message":"x"}' >"$work/seeds/push"
printf '\2%s' '{"rows":[{"server_seq":1,"table_name":"photos","record_id":"a","row_updated_at":"2024-01-01 00:00:00","payload_json":"{\"id\":\"a\"}","origin_device_id":"D"}],"server_seq":1}' >"$work/seeds/pull"
printf '\3%s' '{"rows":[{"table_name":"tombstones","record_id":"photos/a","row_updated_at":"t","payload_json":"{}","media_hash":"ab"}]}' >"$work/seeds/request"
printf '\4%s' '{"d":[1.0,1e16,1e-7,0.1,-0.0,5e-324],"s":"\u0001é\"/","n":null,"b":[true,false],"i":-9223372036854775808}' >"$work/seeds/canonical"

# core/hash.cpp needs the BLAKE3 sources the build takes from librust-blake3-dev.
blake3_dir=$(ls -d /usr/share/cargo/registry/blake3-*/c | sort | tail -n 1)
export CPLUS_INCLUDE_PATH="$blake3_dir${CPLUS_INCLUDE_PATH:+:$CPLUS_INCLUDE_PATH}"
blake3_lib=${OSTREL_BUILD_DIR:-$top/build}/src/core/libostrel_blake3.a
fuzz_build sync_wire_fuzz sync/wire.cpp sync/projection.cpp catalog/database.cpp \
  core/json.cpp core/record.cpp core/number_text.cpp core/text.cpp core/base64.cpp core/hash.cpp \
  "$blake3_lib" -lsqlite3 -lssl -lcrypto -lz
fuzz_run sync_wire_fuzz 8192
fuzz_report
