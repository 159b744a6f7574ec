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
