#include "mail/logo.h"

#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <map>

#include <fmt/core.h>

#include "core/atomic_file.h"
#include "core/base64.h"
#include "core/uuid.h"
#include "imaging/imaging.h"

namespace ostrel::mail {

namespace fs = std::filesystem;

namespace {

struct PngReadState {
  std::span<const std::uint8_t> data;
  std::size_t pos = 0;
};

void png_read_mem(png_structp png, png_bytep out, png_size_t length) {
  auto* s = static_cast<PngReadState*>(png_get_io_ptr(png));
  if (s->pos + length > s->data.size()) png_error(png, "unexpected end of PNG data");
  std::memcpy(out, s->data.data() + s->pos, length);
  s->pos += length;
}

void png_fail(png_structp png, png_const_charp message) {
  auto* text = static_cast<std::string*>(png_get_error_ptr(png));
  if (text) *text = message ? message : "PNG error";
  png_longjmp(png, 1);
}

Result<LogoImage> decode_png(std::span<const std::uint8_t> bytes) {
  std::string error;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &error, png_fail, nullptr);
  if (!png) return fail("PNG: out of memory");
  png_infop info = png_create_info_struct(png);
  PngReadState state{bytes, 0};
  LogoImage img;
  std::vector<png_bytep> rows;
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return fail(error.empty() ? std::string("PNG decoding failed") : error);
  }
  png_set_read_fn(png, &state, png_read_mem);
  png_read_info(png, info);
  // Palettes and grey below 8 bits are expanded; grey stays grey and 16-bit
  // samples stay 16-bit (native byte order), as the logo was drawn.
  png_set_expand(png);
  if (png_get_bit_depth(png, info) == 16) png_set_swap(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  img.width = png_get_image_width(png, info);
  img.height = png_get_image_height(png, info);
  img.channels = png_get_channels(png, info);
  img.bit_depth = png_get_bit_depth(png, info);
  if (img.channels < 1 || img.channels > 4 || (img.bit_depth != 8 && img.bit_depth != 16))
    png_error(png, "unsupported PNG channel layout");
  if (static_cast<std::uint64_t>(img.width) * img.height > 200'000'000ull) png_error(png, "image too large");
  const std::size_t stride = static_cast<std::size_t>(img.width) * img.channels * (img.bit_depth / 8);
  img.pixels.resize(stride * img.height);
  rows.resize(img.height);
  for (std::uint32_t y = 0; y < img.height; ++y) rows[y] = img.pixels.data() + static_cast<std::size_t>(y) * stride;
  png_read_image(png, rows.data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return img;
}

Result<LogoImage> decode_jpeg(std::span<const std::uint8_t> bytes) {
  tjhandle tj = tjInitDecompress();
  if (!tj) return fail("JPEG decoder unavailable");
  int w = 0, h = 0, sub = 0, cs = 0;
  if (tjDecompressHeader3(tj, bytes.data(), bytes.size(), &w, &h, &sub, &cs) != 0) {
    std::string e = tjGetErrorStr2(tj);
    tjDestroy(tj);
    return fail(e);
  }
  LogoImage img;
  img.width = static_cast<std::uint32_t>(w);
  img.height = static_cast<std::uint32_t>(h);
  img.channels = 3;
  img.pixels.resize(static_cast<std::size_t>(w) * h * 3);
  if (tjDecompress2(tj, bytes.data(), bytes.size(), img.pixels.data(), w, 0, h, TJPF_RGB, 0) != 0) {
    std::string e = tjGetErrorStr2(tj);
    tjDestroy(tj);
    return fail(e);
  }
  tjDestroy(tj);
  return img;
}

// Other formats (GIF, WebP, BMP, TIFF) through the imaging area's decoders,
// which read files: the bytes go to a private temporary file first.
Result<LogoImage> decode_other_file(const fs::path& path) {
  auto rgb = imaging::decode_source_rgb(path, nullptr, false);
  if (!rgb) return fail(rgb.error());
  LogoImage img;
  img.width = rgb->width;
  img.height = rgb->height;
  img.channels = 3;
  img.pixels = std::move(rgb->pixels);
  return img;
}

std::string lower_ext(const fs::path& path) {
  std::string ext = path.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

void png_write_mem(png_structp png, png_bytep data, png_size_t length) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), length);
}

Result<std::string> encode_png(const LogoImage& img) {
  std::string error;
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &error, png_fail, nullptr);
  if (!png) return fail("out of memory");
  png_infop info = png_create_info_struct(png);
  std::vector<png_bytep> rows(img.height);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return fail(error.empty() ? std::string("PNG encoding failed") : error);
  }
  png_set_write_fn(png, &out, png_write_mem, nullptr);
  static constexpr int kColourTypes[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                         PNG_COLOR_TYPE_RGBA};
  png_set_IHDR(png, info, img.width, img.height, static_cast<int>(img.bit_depth),
               kColourTypes[std::clamp(img.channels, 1u, 4u) - 1], PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);  // adaptive per-row filtering
  png_write_info(png, info);
  if (img.bit_depth == 16) png_set_swap(png);  // samples are kept in native order
  const std::size_t stride = static_cast<std::size_t>(img.width) * img.channels * (img.bit_depth / 8);
  for (std::uint32_t y = 0; y < img.height; ++y)
    rows[y] = const_cast<png_bytep>(img.pixels.data() + static_cast<std::size_t>(y) * stride);
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

template <class T>
T sample_at(const LogoImage& img, std::size_t index) {
  T v;
  std::memcpy(&v, img.pixels.data() + index * sizeof(T), sizeof(T));
  return v;
}

// One pixel as 8-bit RGBA, whatever the logo's layout.
std::array<std::uint8_t, 4> rgba8_at(const LogoImage& img, std::size_t pixel) {
  std::array<unsigned, 4> v{0, 0, 0, 255};
  const std::size_t first = pixel * img.channels;
  const unsigned colours = img.channels >= 3 ? 3 : 1;
  for (unsigned c = 0; c < img.channels; ++c) {
    const unsigned s = img.bit_depth == 16 ? (sample_at<std::uint16_t>(img, first + c) * 255u + 32767u) / 65535u
                                           : sample_at<std::uint8_t>(img, first + c);
    if (c < colours)
      v[colours == 1 ? 0 : c] = s;
    else
      v[3] = s;
  }
  if (colours == 1) v[1] = v[2] = v[0];
  return {static_cast<std::uint8_t>(v[0]), static_cast<std::uint8_t>(v[1]), static_cast<std::uint8_t>(v[2]),
          static_cast<std::uint8_t>(v[3])};
}

// Lanczos-3 reduction in the logo's own layout; colours are premultiplied by
// a translucent alpha during the resize so that hidden colour does not bleed.
template <class T>
Result<std::vector<std::uint8_t>> resize_logo(const LogoImage& img, std::uint32_t width, std::uint32_t height) {
  constexpr double top = sizeof(T) == 1 ? 255.0 : 65535.0;
  const unsigned n = img.channels;
  const bool alpha = n == 2 || n == 4;
  const std::size_t px = static_cast<std::size_t>(img.width) * img.height;
  if (img.pixels.size() < px * n * sizeof(T)) return fail("tampon plus court que la taille de l'image");
  std::vector<T> src(px * n);
  std::memcpy(src.data(), img.pixels.data(), src.size() * sizeof(T));
  bool translucent = false;
  if (alpha)
    for (std::size_t i = 0; i < px && !translucent; ++i) translucent = src[i * n + n - 1] != static_cast<T>(top);
  if (translucent)
    for (std::size_t i = 0; i < px; ++i) {
      const double a = src[i * n + n - 1] / top;
      for (unsigned c = 0; c + 1 < n; ++c) src[i * n + c] = static_cast<T>(std::lround(src[i * n + c] * a));
    }
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(src.data()), src.size() * sizeof(T));
  OSTREL_TRY(auto out, imaging::resample(bytes, img.width, img.height, width, height,
                                         imaging::PixelLayout{n, sizeof(T)}, imaging::ResizeFilter::Lanczos3));
  if (translucent) {
    T* o = reinterpret_cast<T*>(out.data());
    for (std::size_t i = 0, m = static_cast<std::size_t>(width) * height; i < m; ++i) {
      const double a = o[i * n + n - 1];
      for (unsigned c = 0; c + 1 < n; ++c)
        o[i * n + c] = a == 0 ? T{0} : static_cast<T>(std::min(top, std::round(o[i * n + c] * top / a)));
    }
  }
  return out;
}

int b64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

Result<LogoImage> decode_logo_bytes(std::span<const std::uint8_t> bytes) {
  static constexpr std::uint8_t kPng[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  auto starts = [&](std::string_view magic) {
    return bytes.size() >= magic.size() && std::memcmp(bytes.data(), magic.data(), magic.size()) == 0;
  };
  Result<LogoImage> img = fail("The image format could not be determined");
  std::string ext;
  if (bytes.size() >= 8 && std::memcmp(bytes.data(), kPng, 8) == 0) {
    img = decode_png(bytes);
  } else if (starts("\xFF\xD8\xFF")) {
    img = decode_jpeg(bytes);
  } else if (starts("GIF87a") || starts("GIF89a")) {
    ext = "gif";
  } else if (bytes.size() >= 12 && starts("RIFF") && std::memcmp(bytes.data() + 8, "WEBP", 4) == 0) {
    ext = "webp";
  } else if (starts("BM")) {
    ext = "bmp";
  } else if (starts("II*") || starts("MM\0*")) {
    ext = "tif";
  }
  if (!ext.empty()) {
    std::error_code ec;
    const fs::path tmp = fs::temp_directory_path(ec) / ("ostrel-logo-" + uuid_v4() + "." + ext);
    if (auto w = write_file_atomic(tmp, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                                   0600);
        !w)
      return fail("Erreur chargement image: " + w.error());
    img = decode_other_file(tmp);
    fs::remove(tmp, ec);
  }
  if (!img) return fail("Erreur chargement image: " + img.error());
  return img;
}

Result<LogoImage> load_logo_file(const fs::path& path) {
  const std::string ext = lower_ext(path);
  const bool known = ext == "png" || ext == "jpg" || ext == "jpeg" || ext == "gif" || ext == "webp" ||
                     ext == "bmp" || ext == "tif" || ext == "tiff";
  if (!known) return fail("Erreur chargement image: The image format could not be determined");
  Result<LogoImage> img = fail("");
  if (ext == "png" || ext == "jpg" || ext == "jpeg") {
    auto bytes = read_file(path);
    if (!bytes) return fail("Erreur chargement image: " + bytes.error());
    std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
    img = ext == "png" ? decode_png(data) : decode_jpeg(data);
  } else {
    img = decode_other_file(path);
  }
  if (!img) return fail("Erreur chargement image: " + img.error());
  return img;
}

std::vector<std::string> extract_palette(const LogoImage& img) {
  std::map<std::uint32_t, std::uint32_t> counts;  // bucket -> pixels
  if (img.width > 0 && img.height > 0) {
    for (std::uint32_t y = 0; y < 64; ++y) {
      auto sy = static_cast<std::uint32_t>((static_cast<float>(y) + 0.5f) * static_cast<float>(img.height) / 64.0f);
      sy = std::min(sy, img.height - 1);
      for (std::uint32_t x = 0; x < 64; ++x) {
        auto sx = static_cast<std::uint32_t>((static_cast<float>(x) + 0.5f) * static_cast<float>(img.width) / 64.0f);
        sx = std::min(sx, img.width - 1);
        const auto p = rgba8_at(img, static_cast<std::size_t>(sy) * img.width + sx);
        if (p[3] < 128) continue;
        const std::uint32_t key = (static_cast<std::uint32_t>(p[0] & 0xE0) << 16) |
                                  (static_cast<std::uint32_t>(p[1] & 0xE0) << 8) | (p[2] & 0xE0);
        ++counts[key];
      }
    }
  }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> buckets(counts.begin(), counts.end());
  std::stable_sort(buckets.begin(), buckets.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::array<int, 3>> chosen;
  for (const auto& [key, count] : buckets) {
    const std::array<int, 3> c{static_cast<int>(key >> 16), static_cast<int>((key >> 8) & 0xFF),
                               static_cast<int>(key & 0xFF)};
    const float brightness = static_cast<float>(c[0] + c[1] + c[2]) / 3.0f;
    if (!(brightness > 30.0f && brightness < 230.0f)) continue;
    bool far = true;
    for (const auto& t : chosen)
      if (std::abs(t[0] - c[0]) + std::abs(t[1] - c[1]) + std::abs(t[2] - c[2]) <= 60) far = false;
    if (!far) continue;
    chosen.push_back(c);
    if (chosen.size() == 5) break;
  }
  if (chosen.empty()) return {"#1a3c5e"};
  std::vector<std::string> out;
  for (const auto& c : chosen) out.push_back(fmt::format("#{:02x}{:02x}{:02x}", c[0], c[1], c[2]));
  return out;
}

Result<std::string> img_to_base64(const LogoImage& img, std::uint32_t max_height) {
  if (max_height == 0) return fail("Erreur encodage PNG: hauteur maximale nulle");
  LogoImage out;
  if (img.height > max_height) {
    double w = static_cast<double>(max_height) * img.width / img.height;
    w = std::clamp(w, 1.0, 4294967295.0);
    const auto target_w = static_cast<std::uint32_t>(w);
    out.width = target_w;
    out.height = max_height;
    out.channels = img.channels;
    out.bit_depth = img.bit_depth;
    auto resized = img.bit_depth == 16 ? resize_logo<std::uint16_t>(img, target_w, max_height)
                                       : resize_logo<std::uint8_t>(img, target_w, max_height);
    if (!resized) return fail("Erreur encodage PNG: " + resized.error());
    out.pixels = std::move(*resized);
  }
  auto png = encode_png(img.height > max_height ? out : img);
  if (!png) return fail("Erreur encodage PNG: " + png.error());
  return "data:image/png;base64," + base64_encode(*png);
}

Result<std::vector<std::uint8_t>> decode_base64_strict(std::string_view text) {
  std::size_t pad_at = text.find('=');
  if (pad_at == std::string_view::npos) pad_at = text.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (i < pad_at ? b64_value(c) < 0 : c != '=') return fail(fmt::format("Invalid symbol {}, offset {}.", c, i));
  }
  const std::size_t data_len = pad_at, pad = text.size() - pad_at;
  if (data_len % 4 == 1) return fail(fmt::format("Invalid input length: {}", data_len));
  const std::size_t want_pad = data_len % 4 == 0 ? 0 : 4 - data_len % 4;
  if (pad != want_pad) return fail("Invalid padding");
  if (data_len % 4 != 0) {
    const unsigned char last = static_cast<unsigned char>(text[data_len - 1]);
    const int mask = data_len % 4 == 2 ? 0x0F : 0x03;
    if (b64_value(last) & mask) return fail(fmt::format("Invalid last symbol {}, offset {}.", last, data_len - 1));
  }
  std::vector<std::uint8_t> out;
  out.reserve(data_len * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    acc = (acc << 6) | static_cast<std::uint32_t>(b64_value(static_cast<unsigned char>(text[i])));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

Result<std::vector<std::string>> extract_logo_colors(const fs::path& path) {
  OSTREL_TRY(auto img, load_logo_file(path));
  return extract_palette(img);
}

Result<std::string> logo_to_base64(const fs::path& path, std::uint32_t max_height) {
  OSTREL_TRY(auto img, load_logo_file(path));
  return img_to_base64(img, max_height);
}

Result<LogoProcessResult> process_logo_base64(std::string_view image_base64) {
  std::string_view payload = image_base64;
  if (auto comma = payload.find(','); comma != std::string_view::npos) payload = payload.substr(comma + 1);
  auto bytes = decode_base64_strict(payload);
  if (!bytes) return fail("Erreur décodage base64: " + bytes.error());
  OSTREL_TRY(auto img, decode_logo_bytes(*bytes));
  LogoProcessResult r;
  r.colors = extract_palette(img);
  OSTREL_TRY(r.footer_base64, img_to_base64(img, 16));
  OSTREL_TRY(r.cover_base64, img_to_base64(img, 120));
  return r;
}

}  // namespace ostrel::mail
