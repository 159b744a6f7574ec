#!/usr/bin/env bash
# A libFuzzer session on the pick-up wire: the description of a sending read
# from a colleague's office server (strict JSON, rows, files, nesting), its
# refusal bodies and the relay address. Not part of the test run.
#
#   tests/fuzz/fuzz_envoi_retrait.sh [SECONDS]      (default 300)
#
# Environment: FUZZ_WORK (default build/fuzz-envoi-retrait), FUZZ_JOBS.
# The first byte of an input chooses the reader. A crash input is written to
# $FUZZ_WORK/crashes/; replay it with `$FUZZ_WORK/envoi_retrait_fuzz FILE`.
set -euo pipefail
. "$(dirname "$0")/fuzz_common.sh"
fuzz_setup fuzz-envoi-retrait "$@"

fuzz_need clang libclang-rt-14-dev libfmt-dev nlohmann-json3-dev libicu-dev python3

mkdir -p "$work/seeds" "$work/corpus" "$work/crashes"
python3 - "$work/seeds" <<'PY'
import json, sys
seeds = sys.argv[1]
h = "a" * 64
sending = {"format": 1, "catalogue": 58, "appli": "1.0.0", "creeLe": "2026-01-01T00:00:00Z", "casId": "c",
           "titre": "t", "photos": 1, "poids": 14, "identiteGardee": False, "emetteur": None,
           "lignes": [{"table": "photos", "id": "p", "updated_at": "u", "contenu": {"id": "p", "raw_content_hash": h}}],
           "fichiers": [{"empreinte": h, "taille": 14}, {"empreinte": h}]}
open(seeds + "/sending", "wb").write(b"\0" + json.dumps(sending).encode())
open(seeds + "/refus", "wb").write(b"\1" + b'{"refus":"bloque","detail":"x"}')
open(seeds + "/relay", "wb").write(b"\2" + "  wss://relais.example//\u00a0".encode())
PY

blake3_dir=$(ls -d /usr/share/cargo/registry/blake3-*/c | sort | tail -n 1)
export CPLUS_INCLUDE_PATH="$blake3_dir${CPLUS_INCLUDE_PATH:+:$CPLUS_INCLUDE_PATH}"
blake3_lib=${OSTREL_BUILD_DIR:-$top/build}/src/core/libostrel_blake3.a
fuzz_build envoi_retrait_fuzz envoi/retrait_wire.cpp envoi/paquet.cpp envoi/code.cpp envoi/composer.cpp \
  core/json.cpp core/number_text.cpp core/text.cpp core/hash.cpp core/time.cpp \
  "$blake3_lib" -lssl -lcrypto -licuuc -lz
fuzz_run envoi_retrait_fuzz 65536
fuzz_report
