#!/usr/bin/env bash
# A libFuzzer session on the reader of office-server discovery datagrams
# (the announces that answer the workstation's UDP 9003 probe). Not part of
# the test run.
#
#   tests/fuzz/fuzz_discovery_announce.sh [SECONDS]      (default 300)
#
# Environment: FUZZ_WORK (default build/fuzz-discovery-announce: corpus,
# crashes, binary), FUZZ_JOBS (parallel fuzzing processes, default 2).
#
# The reader (src/receiver/discovery_announce.cpp, nlohmann/json) is built
# with clang (libFuzzer), AddressSanitizer and UndefinedBehaviorSanitizer. A
# crash input is written to $FUZZ_WORK/crashes/; replay it with
# `$FUZZ_WORK/discovery_announce_fuzz FILE` and keep it as a case of
# tests/receiver/discovery_test.cpp once fixed.
set -euo pipefail
. "$(dirname "$0")/fuzz_common.sh"
fuzz_setup fuzz-discovery-announce "$@"

fuzz_need clang libclang-rt-14-dev libfmt-dev nlohmann-json3-dev

mkdir -p "$work/seeds" "$work/corpus" "$work/crashes"
printf '{"proto":"ostrel-receiver-discovery","v":1,"type":"announce","port":8787,"cabinet_id":"cab-1","receiver_version":"2.3.1","protocol_version":1,"label":"Accueil"}' \
  >"$work/seeds/announce"
printf '{"proto":"ostrel-receiver-discovery","v":7,"type":"announce","port":1,"label":null,"x":[1,{"y":2.5e3}]}' \
  >"$work/seeds/announce_v7"
printf '{"proto":"ostrel-receiver-discovery","v":1,"type":"probe","port":null,"cabinet_id":null,"receiver_version":null,"protocol_version":null,"label":null}' \
  >"$work/seeds/probe"

fuzz_build discovery_announce_fuzz receiver/discovery_announce.cpp
fuzz_run discovery_announce_fuzz 2048
fuzz_report
