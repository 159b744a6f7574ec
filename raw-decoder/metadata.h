// What the decoder reads of a RAW file's tags itself, through Exiv2: the EXIF
// values of `exif`, and a DNG's DefaultCrop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "raw-decoder/develop.h"

namespace raw_decoder {

struct ExifValues {
  std::optional<std::uint32_t> iso;
  std::optional<double> exposure_time;
  std::optional<double> f_number;
  std::optional<double> focal_length;
  std::optional<std::string> date_time_original;
};

// Opens the file again and reads image 0's EXIF values. Any failure gives
// no values at all.
std::optional<ExifValues> read_exif_values(const std::string& path);

// The DefaultCrop of the DNG IFD that holds the raw image of this size,
// relative to its active area; none when the file has none or is no DNG.
std::optional<CropRect> read_dng_default_crop(const std::uint8_t* data, std::size_t size, std::uint32_t raw_width,
                                              std::uint32_t raw_height);

}  // namespace raw_decoder
