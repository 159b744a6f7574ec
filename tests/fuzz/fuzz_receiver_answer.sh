#!/usr/bin/env bash
# A libFuzzer session on what the office-server link reads from outside:
# the pairing store's file, office-server answers, certificate PEM texts and
# typed pairing codes (src/receiver). Not part of the test run.
#
#   tests/fuzz/fuzz_receiver_answer.sh [SECONDS]      (default 300)
#
# Environment: FUZZ_WORK (default build/fuzz-receiver-answer), FUZZ_JOBS
# (default 2). Replay a crash with `$FUZZ_WORK/receiver_answer_fuzz FILE`.
set -euo pipefail
. "$(dirname "$0")/fuzz_common.sh"
fuzz_setup fuzz-receiver-answer "$@"

fuzz_need clang libclang-rt-14-dev libfmt-dev nlohmann-json3-dev libcurl4-openssl-dev libicu-dev libssl-dev

mkdir -p "$work/seeds" "$work/corpus" "$work/crashes"
fp=0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef
printf '\0\0\0%s' "{\"pairings\":{\"dr-a\":{\"address\":\"10.0.0.2:8787\",\"certPem\":\"P\",\"certFingerprint\":\"$fp\",\"token\":\"t\",\"posteId\":\"p\",\"practitionerId\":\" dr-a \",\"label\":\"l\",\"pairedAt\":\"2026-01-01T00:00:00+00:00\",\"receiverId\":null,\"remote\":false}}}" >"$work/seeds/store"
printf '\0\0\0%s' "{\"address\":\"h:1\",\"certPem\":\"P\",\"certFingerprint\":\"$fp\",\"token\":\"t\",\"posteId\":\"p\",\"practitionerId\":\"x\",\"label\":\"l\",\"pairedAt\":\"d\"}" >"$work/seeds/former"
printf '\1\0\310%s' '{"poste_id":"p","token":"t","receiver_version":"1","protocol_version":1,"receiver_id":null,"pem":"x","fingerprint":"y","server_seq":1,"cursor":2}' >"$work/seeds/answer"
printf '\1\1\246%s' '{"error":"code expiré"}' >"$work/seeds/error"
printf '\2\0\0%s' $'-----BEGIN CERTIFICATE-----\r\nMIIBojCCAUeg\r\n-----END CERTIFICATE-----\r\n' >"$work/seeds/pem"
printf '\3\0\0%s' ' abcd-2345-7srt-bexw straße' >"$work/seeds/code"

# core/hash.cpp needs the BLAKE3 sources the build takes from librust-blake3-dev.
blake3_dir=$(ls -d /usr/share/cargo/registry/blake3-*/c | sort | tail -n 1)
export CPLUS_INCLUDE_PATH="$blake3_dir${CPLUS_INCLUDE_PATH:+:$CPLUS_INCLUDE_PATH}"
blake3_lib=${OSTREL_BUILD_DIR:-$top/build}/src/core/libostrel_blake3.a
fuzz_build receiver_answer_fuzz receiver/store.cpp receiver/https_client.cpp receiver/pairing_code.cpp \
  core/json.cpp core/record.cpp core/number_text.cpp core/text.cpp core/base64.cpp core/hash.cpp \
  core/atomic_file.cpp core/random.cpp settings/config_dir.cpp platform/folders.cpp system_info/network.cpp \
  "$blake3_lib" -lcurl -lssl -lcrypto -licuuc -lz
fuzz_run receiver_answer_fuzz 8192
fuzz_report
