#!/usr/bin/env bash
# A libFuzzer session on the case-package reader (our own ZIP directory
# reader, the strict manifest and row readers, extraction with its BLAKE3
# check) and on the case-code reader. Not part of the test run.
#
#   tests/fuzz/fuzz_envoi_paquet.sh [SECONDS]      (default 300)
#
# Environment: FUZZ_WORK (default build/fuzz-envoi-paquet), FUZZ_JOBS.
# The first byte of an input chooses the reader. A crash input is written to
# $FUZZ_WORK/crashes/; replay it with `$FUZZ_WORK/envoi_paquet_fuzz FILE`.
set -euo pipefail
. "$(dirname "$0")/fuzz_common.sh"
fuzz_setup fuzz-envoi-paquet "$@"

fuzz_need clang libclang-rt-14-dev libfmt-dev nlohmann-json3-dev libicu-dev python3

mkdir -p "$work/seeds" "$work/corpus" "$work/crashes"
# A real package made by Python's zipfile: a manifest, one row, one original.
python3 - "$work/seeds" <<'PY'
import sys, zipfile, io, subprocess
seeds = sys.argv[1]
data = b"original bytes"
h = subprocess.run(["b3sum", "--no-names"], input=data, capture_output=True).stdout[:64].decode()
m = ('{"format":1,"catalogue":58,"appli":"1.0.0","creeLe":"2026-01-01T00:00:00+00:00","casId":"c",'
     '"titre":"t","photos":1,"poids":14,"identiteGardee":false,"emetteur":null}')
row = '{"table":"photos","id":"p","updated_at":"u","contenu":{"id":"p","raw_content_hash":"%s"}}\n' % h
buf = io.BytesIO()
with zipfile.ZipFile(buf, "w") as z:
    z.writestr("envoi.json", m)
    z.writestr("lignes.jsonl", row)
    z.writestr("originaux/" + h, data)
open(seeds + "/package", "wb").write(b"\0" + buf.getvalue())
open(seeds + "/row", "wb").write(b"\1" + row.encode())
open(seeds + "/manifest", "wb").write(b"\2" + m.encode())
# Texts at and past their bounds (an id, a file name and a patient's name
# of 4,096 and 4,097 bytes; notes past a name's bound).
for n in (4096, 4097):
    for table, column in (("photos", "session_id"), ("photos", "original_filename"), ("patients", "nom")):
        row = '{"table":"%s","id":"p","updated_at":"u","contenu":{"id":"p","%s":"%s"}}' % (table, column, "s" * n)
        open(seeds + "/row-%s-%d" % (column, n), "wb").write(b"\1" + row.encode())
notes = '{"table":"patients","id":"p","updated_at":"u","contenu":{"id":"p","notes":"%s"}}' % ("n" * 5000)
open(seeds + "/row-notes", "wb").write(b"\1" + notes.encode())
open(seeds + "/code", "wb").write("\3 abcde-fghjk-lmnpq-rstuv-wxyz2 ß".encode())
PY

blake3_dir=$(ls -d /usr/share/cargo/registry/blake3-*/c | sort | tail -n 1)
export CPLUS_INCLUDE_PATH="$blake3_dir${CPLUS_INCLUDE_PATH:+:$CPLUS_INCLUDE_PATH}"
blake3_lib=${OSTREL_BUILD_DIR:-$top/build}/src/core/libostrel_blake3.a
fuzz_build envoi_paquet_fuzz envoi/paquet.cpp envoi/code.cpp envoi/composer.cpp \
  core/json.cpp core/number_text.cpp core/text.cpp core/hash.cpp core/time.cpp core/disk_full.cpp \
  "$blake3_lib" -lssl -lcrypto -licuuc -lz
fuzz_run envoi_paquet_fuzz 65536
fuzz_report
