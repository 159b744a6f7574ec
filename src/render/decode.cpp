// Decoding of the file a render starts from.
#include "render/decode.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "core/atomic_file.h"
#include "render/geometry_internal.h"

namespace ostrel::render {
namespace {

std::string lower_extension(const std::string& path) {
  std::string ext = std::filesystem::path(path).extension().string();
  if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext;
}

}  // namespace

bool is_heif(const std::string& path) {
  const std::string ext = lower_extension(path);
  return ext == "heic" || ext == "heif" || ext == "hif";
}

Result<Image> decode_jpeg_rgba(std::string_view bytes) {
  tjhandle tj = tjInitDecompress();
  if (!tj) return fail("JPEG decoder unavailable");
  int w = 0, h = 0, sub = 0, cs = 0;
  auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  if (tjDecompressHeader3(tj, data, static_cast<unsigned long>(bytes.size()), &w, &h, &sub, &cs) != 0) {
    std::string msg = tjGetErrorStr2(tj);
    tjDestroy(tj);
    return fail(msg);
  }
  Image img;
  img.width = static_cast<std::uint32_t>(w);
  img.height = static_cast<std::uint32_t>(h);
  img.pixels.resize(static_cast<std::size_t>(w) * h * 4);
  if (tjDecompress2(tj, data, static_cast<unsigned long>(bytes.size()), img.pixels.data(), w, 0, h, TJPF_RGBA,
                    TJFLAG_ACCURATEDCT) != 0 &&
      tjGetErrorCode(tj) == TJERR_FATAL) {
    std::string msg = tjGetErrorStr2(tj);
    tjDestroy(tj);
    return fail(msg);
  }
  tjDestroy(tj);
  return img;
}

Result<Image> decode_file_rgba(const std::string& path) {
  auto bytes = read_file(path);
  if (!bytes) return fail(bytes.error());
  const auto& b = *bytes;
  if (b.size() >= 3 && static_cast<unsigned char>(b[0]) == 0xFF && static_cast<unsigned char>(b[1]) == 0xD8)
    return decode_jpeg_rgba(b);
  return fail(fmt::format("Format d'image non pris en charge : {}", path));
}

Result<Image> decode_original_oriented(const std::string& path, int exif_orientation) {
  auto img = decode_file_rgba(path);
  if (!img) return img;
  return orient(std::move(*img), exif_orientation);
}

}  // namespace ostrel::render
