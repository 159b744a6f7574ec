#pragma once
// Random bytes from the operating system (getrandom). The kernel answers for
// any size once its pool is ready; a failure there means the system cannot
// give secure randomness at all, and the program stops rather than carry on
// with weak values.
#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace ostrel {

void fill_random(std::span<std::byte> out);
void fill_random(void* data, std::size_t size);
std::vector<std::byte> random_bytes(std::size_t n);
// n_bytes random bytes as lower-case hex (2 * n_bytes characters).
std::string random_hex(std::size_t n_bytes);

}  // namespace ostrel
