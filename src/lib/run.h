#pragma once

namespace ostrel {

// Builds, starts and runs the application; returns the process exit status.
int run(int argc, char** argv);

}  // namespace ostrel
