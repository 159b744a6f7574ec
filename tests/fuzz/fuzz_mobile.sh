#!/usr/bin/env bash
# libFuzzer sessions on the phone side of port 9001: the upload's multipart
# reader and stored-name rule, and the "/ws" identify frames. Not part of the
# test run.
#
#   tests/fuzz/fuzz_mobile.sh [SECONDS]      (default 300, for each target)
#
# Environment: FUZZ_WORK (default build/fuzz-mobile), FUZZ_JOBS (default 2).
# Crash inputs go to $FUZZ_WORK/<target>/crashes/; replay one with
# `$FUZZ_WORK/<target>/<target> FILE`.
set -euo pipefail
. "$(dirname "$0")/fuzz_common.sh"
fuzz_setup fuzz-mobile "$@"
root=$work

fuzz_need clang libclang-rt-14-dev libfmt-dev nlohmann-json3-dev

flags=(-std=c++2b -g -O1 -I"$top/src" -include "$top/tests/fuzz/clang14_expected.h" -DFMT_HEADER_ONLY
       -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)

build_and_run() {  # NAME SOURCES...
  local name=$1
  shift
  work=$root/$name
  mkdir -p "$work/seeds" "$work/corpus" "$work/crashes"
  clang++ "${flags[@]}" "$top/tests/fuzz/$name.cpp" "$@" -o "$work/$name"
  ASAN_OPTIONS=abort_on_error=1 "$work/$name" "$work/corpus" "$work/seeds" -max_total_time="$seconds" \
    -max_len=65536 -timeout=10 -fork="$jobs" -ignore_crashes=1 -artifact_prefix="$work/crashes/" \
    >"$work/fuzz.log" 2>&1 || true
  echo "== $name"
  tail -n 3 "$work/fuzz.log"
}

mkdir -p "$root/mobile_multipart_fuzz/seeds" "$root/mobile_identify_fuzz/seeds"
printf '\x03XYZpre\r\n--XYZ\r\nContent-Disposition: form-data; name="photo"; filename="IMG 1234.HEIC"\r\n\r\n\xff\xd8\xff\xd9\r\n--XYZ--\r\n' \
  >"$root/mobile_multipart_fuzz/seeds/heic"
printf '\x03XYZ--XYZ\r\nContent-Disposition: form-data; filename=../../etc/passwd\r\n\r\nQUJD\r\n--XYZ--' \
  >"$root/mobile_multipart_fuzz/seeds/b64"
printf '{"type":"mobile:identify","payload":{"deviceId":"a","deviceName":"b","model":"c","os":"d","features":["remote-pairing"]}}' \
  >"$root/mobile_identify_fuzz/seeds/identify"
printf '{"type":"mobile:status","payload":null}' >"$root/mobile_identify_fuzz/seeds/status"

build_and_run mobile_multipart_fuzz "$top/src/mobile/multipart.cpp" "$top/src/core/base64.cpp" "$top/src/core/text.cpp" &
build_and_run mobile_identify_fuzz "$top/src/mobile/phone_messages.cpp" "$top/src/core/json.cpp" &
wait

status=0
for name in mobile_multipart_fuzz mobile_identify_fuzz; do
  work=$root/$name
  fuzz_findings crash timeout oom
  if [ ${#found[@]} -gt 0 ]; then
    echo "$name findings (${#found[@]}):"
    printf '  %s\n' "${found[@]}"
    status=1
  fi
done
[ $status -eq 0 ] && echo "no crash found"
exit $status
