#!/usr/bin/env bash
# A libFuzzer session on the connection table of the FTP, port-9001 and
# bridge servers (src/core/connection_table.cpp): arbitrary sequences of
# connections against a model of its rules. Not part of the test run.
#
#   tests/fuzz/fuzz_connection_table.sh [SECONDS]      (default 300)
#
# Environment: FUZZ_WORK (default build/fuzz-connection-table: corpus,
# crashes, binary), FUZZ_JOBS (parallel fuzzing processes, default 2).
# A crash input is written to $FUZZ_WORK/crashes/; replay it with
# `$FUZZ_WORK/connection_table_fuzz FILE`.
set -euo pipefail
. "$(dirname "$0")/fuzz_common.sh"
fuzz_setup fuzz-connection-table "$@"

fuzz_need clang libclang-rt-14-dev

mkdir -p "$work/seeds" "$work/corpus" "$work/crashes"
# Seeds: a full table of waiting connections, then kept ones, a new closer
# and releases.
printf '\x07\x03\x03\x01\x00\x00\x00\x00\x00\x01\x00\x02\x01\x00\x00\x03\x00\x04\x03\x02\x04\x01' >"$work/seeds/mixed"
printf '\x03\x03\x02\x02\x00\x00\x01\x00\x01\x01\x00\x00\x02\x00\x00\x01' >"$work/seeds/small"

fuzz_build connection_table_fuzz core/connection_table.cpp
fuzz_run connection_table_fuzz 512
fuzz_report
