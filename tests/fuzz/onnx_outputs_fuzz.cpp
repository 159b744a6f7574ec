// libFuzzer target: the output names read from an ONNX model file (the face
// detector's model, which a user can also put in their data folder), on
// arbitrary bytes. Checks what must always hold: no read outside the bytes,
// and the names, which are pieces of the input, never add up to more bytes
// than it has. Built and run by fuzz_onnx_outputs.sh; not part of the test run.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "analysis/onnx_outputs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto names = ostrel::analysis::onnx_output_names(std::span<const std::uint8_t>(data, size));
  std::size_t total = 0;
  for (const auto& n : names) total += n.size();
  if (total > size) {
    std::fprintf(stderr, "property broken: %zu bytes of names from %zu bytes\n", total, size);
    std::abort();
  }
  return 0;
}
