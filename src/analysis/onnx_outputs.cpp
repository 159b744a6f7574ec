// The output names of an ONNX file, read straight from its protobuf bytes
// (ModelProto.graph -> GraphProto.output -> ValueInfoProto.name), so that the
// detector asks the network for its outputs in their declared order.
#include "analysis/onnx_outputs.h"

namespace ostrel::analysis {

namespace {

// ---- a minimal protobuf walk: ModelProto.graph (7) -> GraphProto.output (12) -> ValueInfoProto.name (1)

struct Reader {
  std::span<const std::uint8_t> bytes;
  std::size_t pos = 0;
  bool ok = true;

  bool done() const { return !ok || pos >= bytes.size(); }
  std::uint64_t varint() {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos >= bytes.size()) {
        ok = false;
        return 0;
      }
      const std::uint8_t b = bytes[pos++];
      v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) return v;
    }
    ok = false;
    return 0;
  }
  std::span<const std::uint8_t> take(std::uint64_t n) {
    if (n > bytes.size() - pos) {
      ok = false;
      return {};
    }
    auto s = bytes.subspan(pos, static_cast<std::size_t>(n));
    pos += static_cast<std::size_t>(n);
    return s;
  }
  // Calls f(field, wire type, length-delimited payload) for every field.
  template <class F>
  void fields(F&& f) {
    while (!done()) {
      const std::uint64_t key = varint();
      if (!ok) return;
      const auto field = key >> 3;
      switch (key & 7) {
        case 0: varint(); break;
        case 1: take(8); break;
        case 5: take(4); break;
        case 2: {
          auto payload = take(varint());
          if (ok) f(field, payload);
          break;
        }
        default: ok = false; return;
      }
    }
  }
};

}  // namespace

std::vector<std::string> onnx_output_names(std::span<const std::uint8_t> model_bytes) {
  std::vector<std::string> names;
  Reader model{model_bytes};
  model.fields([&](std::uint64_t field, std::span<const std::uint8_t> graph_bytes) {
    if (field != 7) return;
    Reader graph{graph_bytes};
    graph.fields([&](std::uint64_t gfield, std::span<const std::uint8_t> info_bytes) {
      if (gfield != 12) return;
      Reader info{info_bytes};
      info.fields([&](std::uint64_t ifield, std::span<const std::uint8_t> name) {
        if (ifield == 1) names.emplace_back(name.begin(), name.end());
      });
    });
  });
  if (!model.ok) names.clear();
  return names;
}

}  // namespace ostrel::analysis
