#!/usr/bin/env bash
# A libFuzzer session on the FTP control-connection grammar
# (src/capture/ftp_command.cpp). Not part of the test run.
#
#   tests/fuzz/fuzz_ftp_command.sh [SECONDS]      (default 300)
#
# Environment: FUZZ_WORK (default build/fuzz-ftp-command: corpus, crashes,
# binary), FUZZ_JOBS (parallel fuzzing processes, default 2).
# A crash input is written to $FUZZ_WORK/crashes/; replay it with
# `$FUZZ_WORK/ftp_command_fuzz FILE`.
set -euo pipefail
. "$(dirname "$0")/fuzz_common.sh"
fuzz_setup fuzz-ftp-command "$@"

fuzz_need clang libclang-rt-14-dev

mkdir -p "$work/seeds" "$work/corpus" "$work/crashes"
# Seeds: what cameras and the test clients send.
printf '\x10USER ostrel\r\nPASS secret\r\nSYST\r\nFEAT\r\nPWD\r\nTYPE I\r\nEPSV\r\n' >"$work/seeds/login"
printf '\x03MKD DCIM\r\nCWD DCIM\r\nCWD ../..\r\nCDUP\r\nREST 1000000\r\nSTOR IMG_0001.JPG\r\n' >"$work/seeds/store"
printf '\x07RNFR a.JPG.part\r\nRNTO /DCIM/./a.JPG\r\nLIST -la /DCIM\r\nNLST\r\nDELE \xe9t\xe9.jpg\r\nQUIT\r\n' >"$work/seeds/rename"
printf '\x01\xff\xf4\xff\xf2ABOR\r\nPASV 127.0.0.1\r\nSIZE //x//y/\r\n' >"$work/seeds/telnet"

fuzz_build ftp_command_fuzz capture/ftp_command.cpp
fuzz_run ftp_command_fuzz 20000
fuzz_report
