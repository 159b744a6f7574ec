// The command line of ostrel-raw-decoder: parses it, runs the sub-command and
// turns a failure into the error report. Returns the exit code: 0 success
// (help and version included), 1 failed sub-command, 2 rejected command line.
#pragma once

namespace raw_decoder {

int run_cli(int argc, char** argv);

}  // namespace raw_decoder
