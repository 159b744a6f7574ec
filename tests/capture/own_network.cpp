// Puts the whole test program into a network namespace of its own before
// any test runs (CTest starts one process per test): the fixed ports 2121
// and 50000-50100 are then never shared with a parallel run, and nothing a
// test sends can leave the namespace. The set-up is that of netns.sh:
// loopback up, also holding 192.0.2.10 as the source of a default route
// over loopback. Needs root (the test machines run as root).
#include <sched.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace {

// Listing the tests (CTest's discovery at build time) needs no namespace.
bool listing_only() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string args((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return args.find("--gtest_list_tests") != std::string::npos;
}

struct OwnNetwork {
  OwnNetwork() {
    if (listing_only()) return;
    if (::unshare(CLONE_NEWNET) != 0) {
      std::fprintf(stderr, "capture_server_tests: no network namespace of its own (%s); run as root\n",
                   std::strerror(errno));
      std::exit(1);
    }
    if (std::system("ip link set lo up && ip addr add 192.0.2.10/32 dev lo && "
                    "ip route add default dev lo src 192.0.2.10") != 0) {
      std::fprintf(stderr, "capture_server_tests: the namespace's loopback could not be set up\n");
      std::exit(1);
    }
  }
} own_network;

}  // namespace
