// ostrel-hash: prints the BLAKE3 (or SHA-256) of files like b3sum does,
// "<hex>  <path>", through the same functions the application uses.
//   ostrel-hash [--sha256] [--threads N] FILE...
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/hash.h"

int main(int argc, char** argv) {
  bool sha = false;
  unsigned threads = 0;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--sha256") {
      sha = true;
    } else if (arg == "--threads" && i + 1 < argc) {
      threads = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    } else if (arg == "-h" || arg == "--help" || (arg.starts_with("-") && arg != "-")) {
      std::fprintf(stderr, "usage: ostrel-hash [--sha256] [--threads N] FILE...\n");
      return 2;
    } else {
      files.emplace_back(arg);
    }
  }
  if (files.empty()) {
    std::fprintf(stderr, "usage: ostrel-hash [--sha256] [--threads N] FILE...\n");
    return 2;
  }
  int rc = 0;
  for (const auto& f : files) {
    auto hex = sha ? ostrel::sha256_file_hex(f) : ostrel::blake3_file_hex(f, threads);
    if (!hex) {
      std::fprintf(stderr, "%s\n", hex.error().c_str());
      rc = 1;
      continue;
    }
    std::printf("%s  %s\n", hex->c_str(), f.c_str());
  }
  return rc;
}
