/*
 * Fills buffers from the kernel's random source; the pointer, vector and hex forms all end in the
 * one span loop.
 */
#include "core/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/hash.h"

namespace ostrel {

void fill_random(std::span<std::byte> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // May deliver fewer bytes than asked, so each pass resumes at done: 256 of 300 leaves 44.
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      // A signal interrupted the call; ask again.
      if (errno == EINTR) continue;
      std::fprintf(stderr, "ostrel: aucune source d'aléa sûre (getrandom: %s)\n", std::strerror(errno));
      std::abort();
    }
    done += static_cast<std::size_t>(n);
  }
}

void fill_random(void* data, std::size_t size) { fill_random(std::span(static_cast<std::byte*>(data), size)); }

std::vector<std::byte> random_bytes(std::size_t n) {
  std::vector<std::byte> out(n);
  fill_random(out);
  return out;
}

std::string random_hex(std::size_t n_bytes) { return to_hex(random_bytes(n_bytes)); }

}  // namespace ostrel
