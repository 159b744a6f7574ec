# Helpers of the libFuzzer scripts of this folder; sourced, not run.

# fuzz_setup WORK_NAME [SECONDS]: sets `top` (the repository), `seconds`
# (default 300), `work` ($FUZZ_WORK, default build/WORK_NAME) and `jobs`
# ($FUZZ_JOBS, default 2).
fuzz_setup() {
  top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  seconds=${2:-300}
  work=${FUZZ_WORK:-$top/build/$1}
  jobs=${FUZZ_JOBS:-2}
}

# fuzz_need PACKAGE...: installs the Debian packages that are missing.
fuzz_need() {
  local need=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need+=("$p")
  done
  if [ ${#need[@]} -gt 0 ]; then
    local sudo_cmd=()
    [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
    "${sudo_cmd[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${need[@]}"
  fi
}

# fuzz_findings KIND...: fills `found` with the inputs libFuzzer kept in
# $work/crashes/ (KIND: crash, timeout, oom, leak), in that order.
fuzz_findings() {
  shopt -s nullglob
  found=()
  local k
  for k in "$@"; do found+=("$work"/crashes/"$k"-*); done
}

# fuzz_build NAME [ITEM...]: builds tests/fuzz/NAME.cpp into $work/NAME with
# libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer. An ITEM ending
# in .cpp is a source of ours compiled beside it (a path below src/); any
# other ITEM (-lcurl …) goes to the link.
fuzz_build() {
  local name=$1 item o
  shift
  local flags=(-std=c++2b -g -O1 -I"$top/src" -include "$top/tests/fuzz/clang14_expected.h" -DFMT_HEADER_ONLY
               -fno-sanitize-recover=undefined)
  local objects=() link=()
  for item in "$@"; do
    if [[ $item == *.cpp ]]; then
      o="$work/$(basename "${item%.cpp}").o"
      clang++ "${flags[@]}" -fsanitize=fuzzer-no-link,address,undefined -c "$top/src/$item" -o "$o"
      objects+=("$o")
    else
      link+=("$item")
    fi
  done
  clang++ "${flags[@]}" -fsanitize=fuzzer,address,undefined "$top/tests/fuzz/$name.cpp" "${objects[@]}" "${link[@]}" \
    -o "$work/$name"
}

# fuzz_run NAME MAX_LEN [DICT]: fuzzes $work/NAME for `seconds` with `jobs`
# processes from $work/seeds into $work/corpus, crashes into $work/crashes/;
# sets `status` to libFuzzer's exit status.
fuzz_run() {
  echo "fuzzing $1 for ${seconds}s with $jobs processes; corpus in $work/corpus"
  status=0
  local dict=()
  [ -n "${3:-}" ] && dict=(-dict="$3")
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 "$work/$1" "$work/corpus" "$work/seeds" "${dict[@]}" \
    -max_total_time="$seconds" -max_len="$2" -timeout=10 -rss_limit_mb=2048 \
    -fork="$jobs" -ignore_crashes=1 -artifact_prefix="$work/crashes/" >"$work/fuzz.log" 2>&1 || status=$?
  tail -n 5 "$work/fuzz.log"
}

# fuzz_report: what the run kept in $work/crashes/; returns 1 when anything.
fuzz_report() {
  fuzz_findings crash timeout oom leak
  if [ ${#found[@]} -eq 0 ]; then
    echo "no crash found (libFuzzer exit status $status)"
    return 0
  fi
  echo "${#found[@]} finding(s) in $work/crashes:"
  printf '  %s\n' "${found[@]}"
  return 1
}
