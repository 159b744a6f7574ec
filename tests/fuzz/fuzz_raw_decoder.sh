#!/usr/bin/env bash
# A short libFuzzer session on ostrel-raw-decoder's three sub-commands
# (dimensions, exif, decode), starting from DNG files written by the tests'
# fixture writer. Not part of the test run.
#
#   tests/fuzz/fuzz_raw_decoder.sh [SECONDS]      (default 300)
#
# Environment: FUZZ_WORK (default build/fuzz-raw-decoder: corpus, crashes,
# binaries), FUZZ_JOBS (parallel fuzzing processes, default 2).
#
# The target is built with clang (libFuzzer), AddressSanitizer and
# UndefinedBehaviorSanitizer over the decoder's own sources; LibRaw and Exiv2
# are Debian's libraries, as in the real program. It calls the sub-commands
# in-process, so it stops on any crash, the libraries' included. A crash
# input is written to $FUZZ_WORK/crashes/; replay it with
# `$FUZZ_WORK/raw_decoder_fuzz FILE`. Each finding is then run through the
# real program (build/ostrel-raw-decoder), which runs its sub-command in a
# child process: a finding that still kills the program, or leaves a
# half-written file, is a defect to fix. Keep every finding as a test case
# under tests/raw_decoder/fuzz_cases/ (the tests run the three sub-commands
# on every file there).
set -euo pipefail
. "$(dirname "$0")/fuzz_common.sh"
fuzz_setup fuzz-raw-decoder "$@"

# Tools of this script only (the build and the tests do not need them).
fuzz_need clang libclang-rt-14-dev libraw-dev libexiv2-dev libcli11-dev libtiff-dev nlohmann-json3-dev pkg-config

mkdir -p "$work/seeds" "$work/corpus" "$work/crashes" "$work/scratch"

# Seeds: small DNG files from the fixture writer.
c_flags=(-std=c++2b -g -O1 -I"$top" -I"$top/tests" -include "$top/tests/fuzz/clang14_expected.h")
g++ -std=c++23 -O1 -I"$top/tests" "$top/tests/raw_decoder/make_dng.cpp" "$top/tests/raw_decoder/dng_fixture.cpp" \
  $(pkg-config --cflags --libs libtiff-4) -o "$work/make_dng"
"$work/make_dng" "$work/seeds/cfa_32x24.dng" 32 24
"$work/make_dng" "$work/seeds/cfa_64x48.dng" 64 48
"$work/make_dng" "$work/seeds/cfa_16x16.dng" 16 16
cp "$top"/tests/raw_decoder/fuzz_cases/* "$work/seeds/"  # earlier findings

# The target.
sources=(blob commands develop failure json_out metadata raw_image)
objects=()
for s in "${sources[@]}"; do
  clang++ "${c_flags[@]}" -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined \
    $(pkg-config --cflags libraw_r exiv2) -c "$top/raw-decoder/$s.cpp" -o "$work/$s.o"
  objects+=("$work/$s.o")
done
clang++ "${c_flags[@]}" -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  "$top/tests/fuzz/raw_decoder_fuzz.cpp" "${objects[@]}" $(pkg-config --libs libraw_r exiv2) \
  -o "$work/raw_decoder_fuzz"

echo "fuzzing for ${seconds}s with $jobs processes; corpus in $work/corpus"
cd "$work/scratch"
status=0
# One OpenMP thread: LibRaw's worker pool only costs time on inputs this small.
FUZZ_SCRATCH="$work/scratch" OMP_NUM_THREADS=1 ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
  "$work/raw_decoder_fuzz" "$work/corpus" "$work/seeds" \
  -max_total_time="$seconds" -max_len=65536 -timeout=20 -rss_limit_mb=4096 \
  -fork="$jobs" -ignore_crashes=1 -artifact_prefix="$work/crashes/" \
  >"$work/fuzz.log" 2>&1 || status=$?
tail -n 5 "$work/fuzz.log"

fuzz_findings crash timeout oom
if [ ${#found[@]} -eq 0 ]; then
  echo "no crash found (libFuzzer exit status $status)"
  exit 0
fi

# Triage through the real program.
build=${OSTREL_BUILD_DIR:-$top/build}
cmake --build "$build" --target ostrel-raw-decoder >/dev/null
decoder=$build/ostrel-raw-decoder
defects=0
echo "findings (${#found[@]}):"
for f in "${found[@]}"; do
  verdict="contained (exit 0 or 1, error report, no partial file)"
  for cmd in dimensions exif decode; do
    rm -rf "$work/triage" && mkdir -p "$work/triage"
    args=("$cmd" --input "$f")
    [ "$cmd" = decode ] && args+=(--output "$work/triage/out.bin")
    rc=0
    timeout 120 "$decoder" "${args[@]}" >/dev/null 2>"$work/triage.err" || rc=$?
    if [ "$rc" -ne 0 ] && [ "$rc" -ne 1 ]; then
      verdict="DEFECT: $cmd ends with status $rc"
    elif [ "$cmd" = decode ] && [ "$rc" -eq 1 ] && [ -n "$(ls -A "$work/triage")" ]; then
      verdict="DEFECT: decode left a file after failing"
    fi
    [[ $verdict == DEFECT* ]] && break
  done
  [[ $verdict == DEFECT* ]] && defects=$((defects + 1))
  echo "  $f: $verdict"
done
echo "keep each finding under tests/raw_decoder/fuzz_cases/"
[ "$defects" -eq 0 ] || exit 1
