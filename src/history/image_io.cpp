#include "history/image_io.h"

namespace ostrel::history::image_io {

namespace {
std::unexpected<std::string> not_ready() { return fail("traitement d'image indisponible"); }
}  // namespace

Result<Size> image_dimensions(const std::filesystem::path&) { return not_ready(); }
Result<Size> original_dimensions(const std::filesystem::path&) { return not_ready(); }
Result<Size> write_proxy(const std::filesystem::path&, const std::filesystem::path&, std::uint32_t, std::uint8_t,
                         std::int32_t) {
  return not_ready();
}
Result<ProxyJpeg> render_proxy(const std::filesystem::path&, std::uint32_t, std::uint8_t, std::int32_t) {
  return not_ready();
}
Status decode_proxy(const std::filesystem::path&) { return not_ready(); }
Result<RgbImage> decode_jpeg_rgb(const std::string&) { return not_ready(); }
Result<std::string> encode_jpeg_rgb(const RgbImage&, int) { return not_ready(); }
Result<std::string> inject_exif_orientation(const std::string&, std::uint16_t) { return not_ready(); }
RgbImage rotate(const RgbImage& image, int) { return image; }
bool jpeg_has_icc(const std::filesystem::path&) { return false; }
bool has_non_srgb_profile(const std::filesystem::path&) { return false; }
Status write_thumbnail(const std::filesystem::path&, const std::filesystem::path&, std::uint32_t, std::uint8_t) {
  return not_ready();
}
Result<Size> apply_adjustments_and_generate(const std::filesystem::path&, const std::filesystem::path&,
                                            const std::filesystem::path&, const DerivedSettings&, std::int32_t,
                                            std::uint32_t, std::uint32_t, std::uint8_t) {
  return not_ready();
}

}  // namespace ostrel::history::image_io
