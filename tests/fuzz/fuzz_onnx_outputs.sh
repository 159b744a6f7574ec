#!/usr/bin/env bash
# A libFuzzer session on the reading of an ONNX model's output names
# (src/analysis/onnx_outputs.cpp), which the face detector does on the model
# file before the inference engine loads it. Not part of the test run.
#
#   tests/fuzz/fuzz_onnx_outputs.sh [SECONDS]      (default 300)
#
# Environment: FUZZ_WORK (default build/fuzz-onnx-outputs: corpus, crashes,
# binary), FUZZ_JOBS (parallel fuzzing processes, default 2). A crash input
# is written to $FUZZ_WORK/crashes/; replay it with
# `$FUZZ_WORK/onnx_outputs_fuzz FILE`.
set -euo pipefail
. "$(dirname "$0")/fuzz_common.sh"
fuzz_setup fuzz-onnx-outputs "$@"

fuzz_need clang libclang-rt-14-dev python3-onnx

mkdir -p "$work/seeds" "$work/corpus" "$work/crashes"
# Seeds: small detector graphs as the analysis tests build them.
i=0
for spec in '{"scores": [[0, 0.9]], "boxes": [[0.1, 0.1, 0.5, 0.5]]}' \
            '{"scores": [[0, 0.9], [0.2, 0.8]], "boxes": [[0, 0, 1, 1], [0.5, 0.5, 1, 1]], "boxes_first": true, "extra_output": true}' \
            '{"scores": [[0, 0.9]], "boxes": [[0, 0, 0.5, 0.5]], "scores_only": true}'; do
  i=$((i + 1))
  printf '%s' "$spec" >"$work/spec$i.json"
  /usr/bin/python3 "$top/tests/analysis/make_face_model.py" "$work/seeds/model$i.onnx" "$work/spec$i.json"
done

fuzz_build onnx_outputs_fuzz analysis/onnx_outputs.cpp
fuzz_run onnx_outputs_fuzz 4096
fuzz_report
