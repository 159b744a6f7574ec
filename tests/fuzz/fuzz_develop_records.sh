#!/usr/bin/env bash
# A libFuzzer session on the develop records' reader and writer
# (src/develop/adjustments_json.cpp over the core record table). Not part
# of the test run.
#
#   tests/fuzz/fuzz_develop_records.sh [SECONDS]      (default 300)
#
# Environment: FUZZ_WORK (default build/fuzz-develop-records: corpus,
# crashes, binary), FUZZ_JOBS (parallel fuzzing processes, default 2).
# A crash input is written to $FUZZ_WORK/crashes/; replay it with
# `$FUZZ_WORK/develop_records_fuzz FILE`.
set -euo pipefail
. "$(dirname "$0")/fuzz_common.sh"
fuzz_setup fuzz-develop-records "$@"

fuzz_need clang libclang-rt-14-dev libfmt-dev nlohmann-json3-dev

mkdir -p "$work/seeds" "$work/corpus" "$work/crashes"
# Seeds: what the editor sends.
printf '%s' '{"healing":[{"x":0.25,"y":0.5,"r":0.02,"sx":0.3,"sy":0.6}],"wb":[5200,-4,6500],"tone":[0.3,10,-5,2],"masks":[{"id":"m1","kind":"brush","strokes":[{"r":0.05,"pts":[0.1,0.2]}],"adjustments":{"exposure":0.4,"curves":{"luma":[[0,0]]},"hsl":{"reds":{"hue":-10}}},"opacity":80},{"kind":{"color":null},"color":[0.5,0.5,60,12.5,-3,20,0.5]}],"brightness":12,"hsl":{"redHue":4},"curves":{"luma":[[0,0],[255,250]]},"levels":{"rgb":{"enabled":true,"inGamma":1.2}},"colorGrading":{"balance":-20}}' >"$work/seeds/adjustments"
printf '%s' '[[[0.5,0.5,0.02,0.4,0.4]],[6500,0,5000],null,null,[["m","n","color",true,false,[[true,1e20,0,[1e-45],3]],[1,2,3],{},100]]]' >"$work/seeds/positional"
printf '%s' '[{},[],["m1"],{"kind":"Brush"}]' >"$work/seeds/masks"
printf '%s' '{"imagePath":"/x.jpg","gamma":1,"curves":{"luma":[{"x":1,"y":2}]},"colorGrading":{"shadows":[1,2,3]},"displayWidth":1920,"computeHistogram":true}' >"$work/seeds/legacy"

fuzz_build develop_records_fuzz develop/adjustments_json.cpp core/json.cpp core/record.cpp core/number_text.cpp core/text.cpp
fuzz_run develop_records_fuzz 20000
fuzz_report
