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

# One work folder per target, below $root.
build_and_run() {  # NAME DICT SOURCES...
  local name=$1 dict=$2
  shift 2
  work=$root/$name
  mkdir -p "$work/seeds" "$work/corpus" "$work/crashes"
  fuzz_build "$name" "$@"
  fuzz_run "$name" 65536 "$dict" >/dev/null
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
# Nesting at the depth cap and one past it.
printf '{"type":"mobile:identify","payload":{"features":[[[[[[1]]]]]]}}' >"$root/mobile_identify_fuzz/seeds/cap"
printf '{"type":"mobile:identify","payload":{"features":[[[[[[[1]]]]]]]}}' >"$root/mobile_identify_fuzz/seeds/past-cap"

build_and_run mobile_multipart_fuzz "" mobile/multipart.cpp core/base64.cpp core/text.cpp &
build_and_run mobile_identify_fuzz "$top/tests/fuzz/json_depth.dict" mobile/phone_messages.cpp core/json.cpp &
wait

result=0
for name in mobile_multipart_fuzz mobile_identify_fuzz; do
  work=$root/$name
  status="see $work/fuzz.log"
  echo "== $name"
  fuzz_report || result=1
done
exit $result
