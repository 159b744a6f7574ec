/*
 * Hands the arguments to ostrel::run, whose result becomes the exit code.
 */
#include "lib/run.h"

int main(int argc, char** argv) { return ostrel::run(argc, argv); }
