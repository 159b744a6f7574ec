#!/usr/bin/env bash
# A libFuzzer session on the completeness check of received files
# (src/capture/ftp_integrity.cpp: JPEG and the walk of its structure, ISO
# base media, TIFF family). Not part of the test run.
#
#   tests/fuzz/fuzz_ftp_integrity.sh [SECONDS]      (default 300)
#
# Environment: FUZZ_WORK (default build/fuzz-ftp-integrity: corpus, crashes,
# binary), FUZZ_JOBS (parallel fuzzing processes, default 2).
# A crash input is written to $FUZZ_WORK/crashes/; replay it with
# `$FUZZ_WORK/ftp_integrity_fuzz FILE`.
set -euo pipefail
. "$(dirname "$0")/fuzz_common.sh"
fuzz_setup fuzz-ftp-integrity "$@"

fuzz_need clang libclang-rt-14-dev imagemagick

mkdir -p "$work/seeds" "$work/corpus" "$work/crashes"
# Seeds: a real JPEG (progressive too) with and without a maker's trailer,
# cut ones, and the smallest ISO and TIFF files (the first byte picks the check).
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
convert -size 48x32 gradient:navy-gold "$tmp/base.jpg"
convert -size 48x32 gradient:red-blue -interlace JPEG "$tmp/prog.jpg"
for name in base prog; do
  { printf '\x00'; cat "$tmp/$name.jpg"; } >"$work/seeds/$name"
  { printf '\x00'; cat "$tmp/$name.jpg"; head -c 600 /dev/zero | tr '\0' 'T'; } >"$work/seeds/$name-trailer"
  { printf '\x00'; head -c 400 "$tmp/$name.jpg"; } >"$work/seeds/$name-cut"
done
printf '\x01\x00\x00\x00\x10ftypheic\x00\x00\x00\x00\x00\x00\x00\x0cmdatxxxx' >"$work/seeds/heic"
printf '\x02II*\x00\x08\x00\x00\x00\x01\x00\x11\x01\x04\x00\x01\x00\x00\x00\x1a\x00\x00\x00\x00\x00\x00\x00' >"$work/seeds/tiff"

fuzz_build ftp_integrity_fuzz capture/ftp_integrity.cpp core/text.cpp
fuzz_run ftp_integrity_fuzz 70000
fuzz_report
