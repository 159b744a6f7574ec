// HEIF and HEIC files through libheif (with its HEVC decoder libde265): the
// stored size, and upright 8-bit pixels with the file's EXIF orientation
// applied once. Geometric transformations recorded in the container are left
// to that EXIF orientation, so that a turn is never applied twice.
#include <libheif/heif.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "core/text.h"
#include "imaging/imaging.h"

namespace ostrel::imaging::heif_decode {

namespace fs = std::filesystem;

const std::string_view kCodecMissingText =
    "Le codec HEIF/HEVC n'est pas installé sur ce poste. Installez la bibliothèque libheif avec son décodeur "
    "HEVC libde265 (paquets « libheif1 » et « libde265-0 »), puis relancez l'import.";

namespace {

std::unexpected<HeifError> failed(std::string text) {
  return std::unexpected(HeifError{HeifError::Kind::Failed, std::move(text)});
}
// The text stays empty because display() uses kCodecMissingText for this kind.
std::unexpected<HeifError> codec_missing() { return std::unexpected(HeifError{HeifError::Kind::CodecMissing, {}}); }

// Any value that passes is_valid_utf8 turns the simulation on, so "0" works as well as "1".
bool simulated_missing() {
  const char* v = std::getenv("OSTREL_SIMULATE_HEIF_CODEC_MISSING");
  return v && is_valid_utf8(v);
}

// call_once makes concurrent first uses wait until libheif is initialised.
void init_once() {
  static std::once_flag once;
  std::call_once(once, [] { heif_init(nullptr); });
}

struct ContextFree {
  void operator()(heif_context* c) const { heif_context_free(c); }
};
struct HandleFree {
  void operator()(heif_image_handle* h) const { heif_image_handle_release(h); }
};
struct ImageFree {
  void operator()(heif_image* i) const { heif_image_release(i); }
};
using ContextPtr = std::unique_ptr<heif_context, ContextFree>;
using HandlePtr = std::unique_ptr<heif_image_handle, HandleFree>;
using ImagePtr = std::unique_ptr<heif_image, ImageFree>;

// Members are destroyed in reverse order, so the handle goes before the context it came from.
struct Opened {
  ContextPtr context;
  HandlePtr handle;
};

// Opens the file and takes its primary image; no pixels are decoded yet. The raw handle goes into
// its owner once it is known to be good.
HeifResult<Opened> open_image(const fs::path& path) {
  init_once();
  Opened o;
  o.context.reset(heif_context_alloc());
  if (!o.context) return failed("fichier illisible");
  heif_error e = heif_context_read_from_file(o.context.get(), path.c_str(), nullptr);
  if (e.code != heif_error_Ok) return failed(std::string("fichier illisible (") + e.message + ")");
  heif_image_handle* h = nullptr;
  e = heif_context_get_primary_image_handle(o.context.get(), &h);
  if (e.code != heif_error_Ok || !h) return failed(std::string("format non reconnu par libheif (") + e.message + ")");
  o.handle.reset(h);
  return o;
}

}  // namespace

std::string HeifError::display() const {
  if (kind == Kind::CodecMissing) return std::string(kCodecMissingText);
  return "Décodage HEIF impossible: " + text;
}

// The `ispe` size is the one before rotation or cropping in the container. decode_heif_rgba may
// answer with the sides exchanged when EXIF asks for a quarter turn.
HeifResult<std::pair<std::uint32_t, std::uint32_t>> heif_dimensions(const fs::path& path) {
  if (simulated_missing()) return codec_missing();
  auto opened = open_image(path);
  if (!opened) return std::unexpected(opened.error());
  const int w = heif_image_handle_get_ispe_width(opened->handle.get());
  const int h = heif_image_handle_get_ispe_height(opened->handle.get());
  return std::pair{static_cast<std::uint32_t>(std::max(w, 0)), static_cast<std::uint32_t>(std::max(h, 0))};
}

// Answers RGBA with colours multiplied by alpha where the file has an alpha channel.
HeifResult<Image> decode_heif_rgba(const fs::path& path) {
  if (simulated_missing()) return codec_missing();
  auto opened = open_image(path);
  if (!opened) return std::unexpected(opened.error());
  heif_image_handle* handle = opened->handle.get();
  const int iw = heif_image_handle_get_ispe_width(handle);
  const int ih = heif_image_handle_get_ispe_height(handle);
  if (iw <= 0 || ih <= 0) return failed("dimensions nulles");
  std::unique_ptr<heif_decoding_options, void (*)(heif_decoding_options*)> options(heif_decoding_options_alloc(),
                                                                                   &heif_decoding_options_free);
  // Without this libheif would apply the container's own rotation, and the EXIF turn below would
  // come on top of it.
  options->ignore_transformations = 1;
  options->convert_hdr_to_8bit = 1;
  heif_image* raw = nullptr;
  heif_error e = heif_decode_image(handle, &raw, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, options.get());
  if (e.code != heif_error_Ok || !raw) {
    // The codec counts as missing when libheif has no HEVC decoder at all; if it has one, the
    // refusal concerns this file and is an ordinary failure.
    if (e.subcode == heif_suberror_Unsupported_codec || e.code == heif_error_Unsupported_feature) {
      if (!heif_have_decoder_for_format(heif_compression_HEVC)) return codec_missing();
    }
    return failed(std::string("décodage refusé (") + e.message + ")");
  }
  ImagePtr image(raw);
  const int w = heif_image_get_width(raw, heif_channel_interleaved);
  const int h = heif_image_get_height(raw, heif_channel_interleaved);
  if (w <= 0 || h <= 0) return failed("dimensions nulles");
  int stride = 0;
  const std::uint8_t* plane = heif_image_get_plane_readonly(raw, heif_channel_interleaved, &stride);
  if (!plane) return failed("contexte bitmap");
  Image out;
  out.width = static_cast<std::uint32_t>(w);
  out.height = static_cast<std::uint32_t>(h);
  out.pixels.resize(std::size_t{out.width} * out.height * 4);
  const bool alpha = heif_image_handle_has_alpha_channel(handle) != 0;
  for (std::uint32_t y = 0; y < out.height; ++y) {
    // libheif may pad its rows, so the source advances by `stride` and the output by width * 4.
    const std::uint8_t* src = plane + std::size_t{y} * static_cast<std::size_t>(stride);
    std::uint8_t* dst = out.pixels.data() + std::size_t{y} * out.width * 4;
    std::memcpy(dst, src, std::size_t{out.width} * 4);
    if (alpha) {
      for (std::uint32_t x = 0; x < out.width; ++x) {
        std::uint8_t* p = dst + std::size_t{x} * 4;
        const unsigned a = p[3];
        // Adding 127 rounds to nearest: 200 at alpha 128 gives (25600 + 127) / 255 = 100. Alpha
        // 255 leaves a colour unchanged, alpha 0 makes it black, and the alpha byte itself is
        // kept.
        for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>((p[c] * a + 127) / 255);
      }
    }
  }
  // `plane`, `raw` and `handle` are dead from here on. The pixels are already copied, and
  // releasing libheif's image first avoids holding it while orient_pixels works.
  image.reset();
  opened->handle.reset();
  opened->context.reset();
  // Orientation 1 is already upright, and values outside 1 to 8 have no meaning in EXIF, so both
  // leave the pixels alone.
  if (auto exif = extract_exif_data(path); exif && exif->orientation >= 2 && exif->orientation <= 8) {
    out = orient_pixels(std::move(out.pixels), out.width, out.height, exif->orientation, 4);
  }
  return out;
}

// Drops alpha after decode_heif_rgba has multiplied by it, so transparent areas come out as if
// laid over black.
HeifResult<Image> decode_heif_rgb(const fs::path& path) {
  auto rgba = decode_heif_rgba(path);
  if (!rgba) return std::unexpected(rgba.error());
  Image out{Pixels(std::size_t{rgba->width} * rgba->height * 3), rgba->width, rgba->height};
  const std::size_t n = std::size_t{rgba->width} * rgba->height;
  for (std::size_t i = 0; i < n; ++i) std::memcpy(&out.pixels[i * 3], &rgba->pixels[i * 4], 3);
  return out;
}

// Returns the EXIF data from its TIFF header on, or nullopt if the file cannot be opened or has no
// usable block. The list call asks for one identifier, so further Exif blocks are ignored.
std::optional<std::vector<std::uint8_t>> heif_exif_block(const fs::path& path) {
  auto opened = open_image(path);
  if (!opened) return std::nullopt;
  heif_image_handle* handle = opened->handle.get();
  heif_item_id id = 0;
  if (heif_image_handle_get_list_of_metadata_block_IDs(handle, "Exif", &id, 1) < 1) return std::nullopt;
  const std::size_t size = heif_image_handle_get_metadata_size(handle, id);
  if (size < 4) return std::nullopt;
  std::vector<std::uint8_t> data(size);
  if (heif_image_handle_get_metadata(handle, id, data.data()).code != heif_error_Ok) return std::nullopt;
  // The block begins with a big-endian offset, counted from just after these four bytes, to the
  // TIFF header. With the usual 6-byte "Exif" prefix it is 6, and the data starts at byte 10.
  const std::uint32_t skip = std::uint32_t(data[0]) << 24 | std::uint32_t(data[1]) << 16 |
                             std::uint32_t(data[2]) << 8 | data[3];
  // Added in 64 bits, because an offset near the 32-bit maximum would wrap and pass the test.
  if (std::uint64_t{skip} + 4 > size) return std::nullopt;
  return std::vector<std::uint8_t>(data.begin() + 4 + skip, data.end());
}

}  // namespace ostrel::imaging::heif_decode
