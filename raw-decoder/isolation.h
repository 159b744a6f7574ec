// Runs a sub-command in a child process, so that a crash inside the RAW or
// metadata library on a hostile file becomes an error report and exit code 1
// instead of killing the program.
#pragma once

#include <functional>
#include <unistd.h>

namespace raw_decoder {

// Forks, runs `work` in the child and returns its exit code. The child's
// standard output is ours; its standard error is collected and written to
// `report_fd` once it has ended. When the child dies by a signal, the report
// is "Error: the decoding process ended on signal N (name)", with what the
// child wrote on standard error as its cause, and the result is 1. SIGINT,
// SIGTERM and SIGHUP sent to us are passed to the child, and we then end by
// the same signal. The child is killed if we die. When no child can be made,
// `work` runs here.
int run_isolated(const std::function<int()>& work, int report_fd = STDERR_FILENO);

}  // namespace raw_decoder
