// Operations of the imaging area that are not built yet: they answer
// "non implémenté" (or nothing) so that callers can be written against them.
#include "imaging/imaging.h"

namespace ostrel::imaging {

namespace {
constexpr const char* kNotDone = "non implémenté";
}






std::pair<std::uint32_t, std::uint32_t> target_size(std::uint32_t w, std::uint32_t h, std::uint32_t) { return {w, h}; }
Result<Pixels> fast_resize_raw(std::span<const std::uint8_t>, std::uint32_t, std::uint32_t, std::uint32_t,
                               std::uint32_t, ResizeFilter) {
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
