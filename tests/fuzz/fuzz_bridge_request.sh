#!/usr/bin/env bash
# A libFuzzer session on the bridge request parsing
# (src/bridge/parse.cpp: query strings, JSON bodies, token, media ids). Not part of
# the test run.
#
#   tests/fuzz/fuzz_bridge_request.sh [SECONDS]      (default 300)
#
# Environment: FUZZ_WORK (default build/fuzz-bridge-request: corpus,
# crashes, binary), FUZZ_JOBS (parallel fuzzing processes, default 2).
# A crash input is written to $FUZZ_WORK/crashes/; replay it with
# `$FUZZ_WORK/bridge_request_fuzz FILE`.
set -euo pipefail
. "$(dirname "$0")/fuzz_common.sh"
fuzz_setup fuzz-bridge-request "$@"

fuzz_need clang libclang-rt-14-dev libfmt-dev nlohmann-json3-dev

mkdir -p "$work/seeds" "$work/corpus" "$work/crashes"
# Seeds: what practice software and the Romexis script send.
printf '%s' '0system=PVS&patid=%2042%20&since=20250301&thumbs=true&maxw=5&dir=%2Ftmp%2Fx' >"$work/seeds/media"
printf '%s' '1{"mmoids":["OSTREL7031","ostrel7031","OSTREL"],"dir":"/tmp/out","pvs":"PVS"}' >"$work/seeds/export"
printf '%s' '2{"files":["/tmp/a.jpg"],"ext_id":" 42 ","birth":"19800504","romexis_id":"R1"}' >"$work/seeds/import"
printf '%s' '3OSTREL70686F746F2D31' >"$work/seeds/mmoid"
# Bodies at the nesting cap (16) and one past it.
printf '%s' '1{"mmoids":[[[[[[[[[[[[[[["x"]]]]]]]]]]]]]]],"dir":"/tmp"}' >"$work/seeds/cap"
printf '%s' '1{"mmoids":[[[[[[[[[[[[[[[["x"]]]]]]]]]]]]]]]],"dir":"/tmp"}' >"$work/seeds/past-cap"
flags=(-std=c++2b -g -O1 -I"$top/src" -include "$top/tests/fuzz/clang14_expected.h" -DFMT_HEADER_ONLY)
objects=()
for s in bridge/parse core/json core/record core/number_text core/text; do
  o="$work/$(basename "$s").o"
  clang++ "${flags[@]}" -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined \
    -c "$top/src/$s.cpp" -o "$o"
  objects+=("$o")
done
clang++ "${flags[@]}" -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  "$top/tests/fuzz/bridge_request_fuzz.cpp" "${objects[@]}" -o "$work/bridge_request_fuzz"

echo "fuzzing for ${seconds}s with $jobs processes; corpus in $work/corpus"
status=0
ASAN_OPTIONS=abort_on_error=1 "$work/bridge_request_fuzz" "$work/corpus" "$work/seeds" \
  -dict="$top/tests/fuzz/json_depth.dict" \
  -max_total_time="$seconds" -max_len=20000 -timeout=10 -fork="$jobs" -ignore_crashes=1 \
  -artifact_prefix="$work/crashes/" >"$work/fuzz.log" 2>&1 || status=$?
tail -n 5 "$work/fuzz.log"
fuzz_findings crash timeout oom
if [ ${#found[@]} -eq 0 ]; then
  echo "no crash found (libFuzzer exit status $status)"
  exit 0
fi
echo "findings (${#found[@]}):"
printf '  %s\n' "${found[@]}"
exit 1
