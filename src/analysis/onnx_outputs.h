#pragma once
// The output names of an ONNX model file, in their declared order, read from
// its bytes without the inference engine.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace ostrel::analysis {

// Names of the graph outputs of an ONNX file, in declared order (empty when
// the bytes are not a readable model).
std::vector<std::string> onnx_output_names(std::span<const std::uint8_t> model_bytes);

}  // namespace ostrel::analysis
