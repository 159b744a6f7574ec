// Operations of the imaging area that are not built yet: they answer
// "non implémenté" (or nothing) so that callers can be written against them.
#include "imaging/imaging.h"

namespace ostrel::imaging {

namespace {
constexpr const char* kNotDone = "non implémenté";
}






void apply_preset_to_rgb(std::span<std::uint8_t>, std::uint32_t, std::uint32_t, const RawDevelopPreset&) {}
bool ImageCurves::is_identity() const { return true; }
void cpu_develop(std::span<std::uint8_t>, std::uint32_t, std::uint32_t, const ImageAdjustments&) {}
std::array<std::uint8_t, 256> generate_curve_lut(std::span<const CurvePoint>) { return {}; }
std::vector<float> box_filter(std::span<const float> plane, std::uint32_t, std::uint32_t, std::uint32_t) {
  return std::vector<float>(plane.begin(), plane.end());
}

Result<Image> decode_source_rgb(const std::filesystem::path&, const RawDevelopPreset*, bool) { return fail(kNotDone); }
Result<Image> decode_jpeg_fast(const std::filesystem::path&) { return fail(kNotDone); }
Result<Image> decode_original_to_rgba8_colors(const std::filesystem::path&, std::int32_t, const RawDevelopPreset*,
                                              bool) {
  return fail(kNotDone);
}
Result<std::pair<std::uint32_t, std::uint32_t>> get_image_dimensions(const std::filesystem::path&) {
  return fail(kNotDone);
}

std::pair<std::uint32_t, std::uint32_t> target_size(std::uint32_t w, std::uint32_t h, std::uint32_t) { return {w, h}; }
Result<Pixels> fast_resize_raw(std::span<const std::uint8_t>, std::uint32_t, std::uint32_t, std::uint32_t,
                               std::uint32_t, ResizeFilter) {
  return fail(kNotDone);
}
Result<std::string> encode_jpeg_raw(std::span<const std::uint8_t>, std::uint32_t, std::uint32_t, std::uint8_t) {
  return fail(kNotDone);
}
Result<ProxyJpeg> generate_proxy_jpeg(const std::filesystem::path&, std::uint32_t, std::uint8_t, std::int32_t,
                                      const RawDevelopPreset*) {
  return fail(kNotDone);
}
Status generate_proxy(const std::filesystem::path&, const std::filesystem::path&, std::uint32_t, std::uint8_t,
                      std::int32_t, const RawDevelopPreset*) {
  return fail(kNotDone);
}
Status generate_thumbnail(const std::filesystem::path&, const std::filesystem::path&, std::uint32_t, std::uint8_t) {
  return fail(kNotDone);
}

}  // namespace ostrel::imaging
