/*
 * Carries out the sub-commands by joining the RawImage loader to the JSON writers, the EXIF
 * reader, the developer and the blob writer. Each run_ function loads its own image and passes the
 * first failure up unchanged; nothing is printed here.
 */
#include "raw-decoder/commands.h"

#include <libraw/libraw.h>

#include <cmath>
#include <limits>

#include "raw-decoder/blob.h"
#include "raw-decoder/develop.h"
#include "raw-decoder/json_out.h"
#include "raw-decoder/metadata.h"
#include "raw-decoder/raw_image.h"

namespace raw_decoder {

// The codes do not run in parallel: flip 3, both mirrors, is a half turn and gives 3, while flip
// 5, swapped axes with mirrored columns, gives 8.
int orientation_from_flip(int flip) {
  // LibRaw's flip: bit 0 mirrors columns, bit 1 mirrors rows, bit 2 swaps axes.
  switch (flip) {
    case 0: return 1;
    case 1: return 2;
    case 3: return 3;
    case 2: return 4;
    case 4: return 5;
    case 6: return 6;
    case 7: return 7;
    case 5: return 8;
    default: return 1;
  }
}

std::expected<std::string, Failure> run_dimensions(const std::string& input) {
  RawImage image;
  if (auto loaded = image.load_file_bytes(input); !loaded) return std::unexpected(loaded.error());
  const auto& sizes = image.lib().imgdata.sizes;
  return dimensions_json(sizes.raw_width, sizes.raw_height);
}

std::expected<std::string, Failure> run_exif(const std::string& input) {
  ExifOut out;
  {
    // Scoped so that the image is gone before read_exif_values goes to the same input.
    RawImage image;
    if (auto loaded = image.load_by_path(input); !loaded) return std::unexpected(loaded.error());
    const LibRaw& raw = image.lib();
    out.width = raw.imgdata.sizes.raw_width;
    out.height = raw.imgdata.sizes.raw_height;
    out.make = raw.imgdata.idata.make;
    out.model = raw.imgdata.idata.model;
    out.orientation = static_cast<std::uint16_t>(orientation_from_flip(raw.imgdata.sizes.flip));
    // The camera's as-shot multipliers; one it does not give is not a number
    // (LibRaw leaves it at 0, and a three-colour camera has no fourth).
    const int colors = raw.imgdata.idata.colors;
    for (std::size_t c = 0; c < out.wb_coeffs.size(); ++c) {
      const float m = raw.imgdata.color.cam_mul[c];
      // The fourth multiplier counts only for a four-colour camera: with colors = 3, cam_mul {2,
      // 1, 1.5, 1} gives 2, 1, 1.5 and NaN.
      const bool given = std::isfinite(m) && m > 0.0f && (c < 3 || colors == 4);
      out.wb_coeffs[c] = given ? m : std::numeric_limits<float>::quiet_NaN();
    }
  }
  // Missing EXIF values are no failure: the fields keep their defaults and the rest is still
  // reported.
  if (const auto values = read_exif_values(input)) {
    out.iso = values->iso;
    out.exposure_time = values->exposure_time;
    out.f_number = values->f_number;
    out.focal_length = values->focal_length;
    out.date_time_original = values->date_time_original;
  }
  return exif_json(out);
}

std::expected<void, Failure> run_decode(const std::string& input, const std::string& output) {
  RawImage image;
  if (auto loaded = image.load_file_bytes(input); !loaded) return std::unexpected(loaded.error());
  const LibRaw& raw = image.lib();
  std::optional<CropRect> crop;
  // Only a DNG has a nonzero dng_version; for other formats crop stays empty and develop keeps the
  // full developed area.
  if (raw.imgdata.idata.dng_version != 0) {
    crop = read_dng_default_crop(image.bytes(), image.size(), raw.imgdata.sizes.raw_width,
                                 raw.imgdata.sizes.raw_height);
  }
  auto developed = develop(image, crop);
  if (!developed) return std::unexpected(developed.error());
  // developed->rgb is a view into LibRaw's own pixel buffer, so the image may be released only
  // after this returns. The output is first touched here, so a file that fails to load or develop
  // leaves an existing output as it was.
  auto written = write_blob(output, developed->width, developed->height, developed->rgb);
  image.release();
  return written;
}

}  // namespace raw_decoder
