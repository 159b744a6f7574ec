// Makes the proxy (long edge 1920, quality 85) and the thumbnail (512 from
// the proxy, quality 75) of every .jpg of a folder, the way an import does,
// and prints the time taken. Usage: bench_imaging_proxies SOURCES OUTPUT
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "imaging/imaging.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SOURCES OUTPUT\n", argv[0]);
    return 2;
  }
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(argv[1]))
    if (e.path().extension() == ".jpg") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  fs::create_directories(argv[2]);
  // The trace lines go to standard output; keep them out of the figures.
  std::FILE* real_stdout = fdopen(dup(1), "w");
  std::freopen("/dev/null", "w", stdout);
  const auto start = std::chrono::steady_clock::now();
  for (const auto& f : files) {
    const fs::path proxy = fs::path(argv[2]) / (f.stem().string() + "_proxy.jpg");
    const fs::path thumb = fs::path(argv[2]) / (f.stem().string() + "_thumb.jpg");
    auto p = ostrel::imaging::generate_proxy(f, proxy, 1920, 85, 1, nullptr);
    if (!p) {
      std::fprintf(stderr, "%s: %s\n", f.c_str(), p.error().c_str());
      return 1;
    }
    auto t = ostrel::imaging::generate_thumbnail(proxy, thumb, 512, 75);
    if (!t) {
      std::fprintf(stderr, "%s: %s\n", proxy.c_str(), t.error().c_str());
      return 1;
    }
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::fprintf(real_stdout, "%zu files in %.3f s (%.1f ms a file)\n", files.size(), secs, secs * 1000 / files.size());
  std::fclose(real_stdout);
  return 0;
}
