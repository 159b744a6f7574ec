#!/usr/bin/env bash
# Runs the test suite several times in a row and counts the runs that fail:
# a test that fails once in N runs is a fault to find.
#
#   tests/e2e/repeat_ctest.sh [--runs N] [--jobs J] [--build DIR] [--clean] [-- CTEST ARGS...]
#
#   --runs N     runs (default 20)
#   --jobs J     ctest -j (default: the number of processors)
#   --build DIR  the build folder (default build/)
#   --clean      configure and build DIR from nothing first (scripts/build)
#   CTEST ARGS   anything for ctest, e.g. -L 'shell|e2e'
#
# The output of every failing run is kept in DIR/repeat-logs/; the last line
# says how many runs passed. Exit status 0 only when every run passed.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
runs=20
jobs=$(nproc)
build="$top/build"
clean=0
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --build) build=$(realpath -m "$2"); shift 2 ;;
    --clean) clean=1; shift ;;
    --) shift; break ;;
    *) echo "repeat_ctest: unknown option $1" >&2; exit 2 ;;
  esac
done
if [ "$clean" = 1 ]; then
  rm -rf "$build"
  OSTREL_BUILD_DIR="$build" OSTREL_JOBS="$jobs" "$top/scripts/build"
fi
[ -f "$build/CTestTestfile.cmake" ] || { echo "repeat_ctest: no build in $build (use --clean)" >&2; exit 2; }
logs="$build/repeat-logs"
rm -rf "$logs"
mkdir -p "$logs"
passed=0
for ((i = 1; i <= runs; i++)); do
  began=$(date +%s)
  if (cd "$build" && ctest -j"$jobs" --output-on-failure "$@") > "$logs/run-$i.log" 2>&1; then
    passed=$((passed + 1))
    rm -f "$logs/run-$i.log"
    echo "run $i/$runs: passed ($(( $(date +%s) - began )) s)"
  else
    echo "run $i/$runs: FAILED ($(( $(date +%s) - began )) s), log kept in $logs/run-$i.log:"
    sed -n '/The following tests FAILED/,$p' "$logs/run-$i.log"
  fi
done
echo "repeat_ctest: $passed of $runs runs passed (ctest -j$jobs $*)"
[ "$passed" = "$runs" ]
