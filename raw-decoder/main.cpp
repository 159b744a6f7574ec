// ostrel-raw-decoder: reads camera RAW files for the Ostrel application,
// which starts it once per request. See cli.h for the command line.
#include "raw-decoder/cli.h"

int main(int argc, char** argv) { return raw_decoder::run_cli(argc, argv); }
