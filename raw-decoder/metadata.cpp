/*
 * Reads tags through Exiv2 and turns them into plain values that outlive the Exiv2 image. Both
 * entry points prepare the library first, then open an image, read its metadata and look tags up
 * by number. Exceptions end inside them, so a caller sees a damaged or unsupported file simply as
 * an absent result. Inside, pointers to tags refer into the image's EXIF data and are valid only
 * while that image exists.
 */
#include "raw-decoder/metadata.h"

#include <exiv2/exiv2.hpp>

#include <cmath>
#include <map>
#include <mutex>
#include <vector>

namespace raw_decoder {
namespace {

// These settings are global to Exiv2, so they are made once, even when several threads arrive
// together. They must precede the first open, since CR3 files are not recognised before BMFF
// support is on.
void quiet_exiv2() {
  static std::once_flag once;
  std::call_once(once, [] {
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    Exiv2::enableBMFF(true);  // CR3 and other ISO base media RAW files
  });
}

// The EXIF IFD first, then IFD0 (TIFF/EP files keep some of these there).
const Exiv2::Exifdatum* find_tag(const Exiv2::ExifData& exif, std::uint16_t tag) {
  for (const char* group : {"Photo", "Image"}) {
    const auto it = exif.findKey(Exiv2::ExifKey(tag, group));
    // An entry without values is passed over, so an empty tag in the first group does not hide a
    // filled one in the second. The pointer belongs to the given EXIF data.
    if (it != exif.end() && it->count() > 0) return &*it;
  }
  return nullptr;
}

// An unsigned 32-bit integer tag (BYTE, SHORT or LONG).
std::optional<std::uint32_t> unsigned_value(const Exiv2::ExifData& exif, std::uint16_t tag) {
  const auto* d = find_tag(exif, tag);
  if (d == nullptr) return std::nullopt;
  switch (d->typeId()) {
    case Exiv2::unsignedByte:
    case Exiv2::unsignedShort:
    case Exiv2::unsignedLong: {
      const long v = d->toLong(0);
      // The range is tested before the cast, which would otherwise wrap a value that does not fit
      // into 32 bits.
      if (v < 0 || v > 0xFFFFFFFFL) return std::nullopt;
      return static_cast<std::uint32_t>(v);
    }
    default:
      return std::nullopt;
  }
}

// The first rational of the tag, numerator over denominator, both taken as
// unsigned 32-bit; none when the denominator is 0.
std::optional<double> rational_value(const Exiv2::ExifData& exif, std::uint16_t tag) {
  const auto* d = find_tag(exif, tag);
  if (d == nullptr) return std::nullopt;
  std::uint32_t num = 0, den = 0;
  const Exiv2::Value& value = d->value();
  // The stored integers are read directly, so 1/200 is divided in double precision and gives
  // 0.005. A tag of a type other than the two rational ones yields nothing.
  if (const auto* u = dynamic_cast<const Exiv2::URationalValue*>(&value); u != nullptr && !u->value_.empty()) {
    num = u->value_[0].first;
    den = u->value_[0].second;
  } else if (const auto* s = dynamic_cast<const Exiv2::RationalValue*>(&value); s != nullptr && !s->value_.empty()) {
    num = static_cast<std::uint32_t>(s->value_[0].first);
    den = static_cast<std::uint32_t>(s->value_[0].second);
  } else {
    return std::nullopt;
  }
  if (den == 0) return std::nullopt;
  return static_cast<double>(num) / static_cast<double>(den);
}

std::optional<std::string> text_value(const Exiv2::ExifData& exif, std::uint16_t tag) {
  const auto* d = find_tag(exif, tag);
  if (d == nullptr || d->typeId() != Exiv2::asciiString) return std::nullopt;
  std::string text = d->toString();
  // ASCII tags may be padded with NUL bytes; the text ends at the first one.
  const auto nul = text.find('\0');
  if (nul != std::string::npos) text.erase(nul);
  return text;
}

}  // namespace

std::optional<ExifValues> read_exif_values(const std::string& path) {
  try {
    quiet_exiv2();
    auto image = Exiv2::ImageFactory::open(path);
    if (image.get() == nullptr) return std::nullopt;
    image->readMetadata();
    const Exiv2::ExifData& exif = image->exifData();
    ExifValues v;
    // The first of the three tags with a usable unsigned value wins, and a 0 counts as a value.
    v.iso = unsigned_value(exif, 0x8833);                     // ISOSpeed
    if (!v.iso) v.iso = unsigned_value(exif, 0x8827);         // PhotographicSensitivity
    if (!v.iso) v.iso = unsigned_value(exif, 0x8832);         // RecommendedExposureIndex
    v.exposure_time = rational_value(exif, 0x829A);
    v.f_number = rational_value(exif, 0x829D);
    v.focal_length = rational_value(exif, 0x920A);
    v.date_time_original = text_value(exif, 0x9003);
    return v;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<CropRect> read_dng_default_crop(const std::uint8_t* data, std::size_t size, std::uint32_t raw_width,
                                              std::uint32_t raw_height) {
  try {
    quiet_exiv2();
    // Exiv2 takes the length as a long, so a larger size has to be refused before the cast.
    if (data == nullptr || size == 0 || size > static_cast<std::size_t>(LONG_MAX)) return std::nullopt;
    auto image = Exiv2::ImageFactory::open(data, static_cast<long>(size));
    if (image.get() == nullptr) return std::nullopt;
    image->readMetadata();
    const Exiv2::ExifData& exif = image->exifData();

    // Tags of each IFD, by Exiv2's group name ("Image", "SubImage1", ...).
    struct Ifd {
      const Exiv2::Exifdatum* width = nullptr;
      const Exiv2::Exifdatum* height = nullptr;
      const Exiv2::Exifdatum* photometric = nullptr;
      const Exiv2::Exifdatum* crop_origin = nullptr;
      const Exiv2::Exifdatum* crop_size = nullptr;
    };
    // Tags are first gathered by IFD, because their order in the EXIF data says nothing about
    // which belong together. If a group repeats a tag, the last one is kept.
    std::map<std::string, Ifd> ifds;
    for (const auto& d : exif) {
      switch (d.tag()) {
        case 0x0100: ifds[d.groupName()].width = &d; break;
        case 0x0101: ifds[d.groupName()].height = &d; break;
        case 0x0106: ifds[d.groupName()].photometric = &d; break;
        case 0xC61F: ifds[d.groupName()].crop_origin = &d; break;
        case 0xC620: ifds[d.groupName()].crop_size = &d; break;
        default: break;
      }
    }
    for (const auto& [group, ifd] : ifds) {
      if (ifd.width == nullptr || ifd.height == nullptr || ifd.photometric == nullptr) continue;
      // A DNG can hold previews beside the raw image. The photometric value and the exact size
      // together pick out the raw IFD.
      const long photometric = ifd.photometric->toLong(0);
      if (photometric != 32803 && photometric != 34892) continue;  // CFA or LinearRaw
      if (ifd.width->toLong(0) != static_cast<long>(raw_width) || ifd.height->toLong(0) != static_cast<long>(raw_height))
        continue;
      // Once the matching IFD is found the search is over: without a usable crop there, no other
      // IFD is tried.
      if (ifd.crop_origin == nullptr || ifd.crop_size == nullptr) return std::nullopt;
      if (ifd.crop_origin->count() < 2 || ifd.crop_size->count() < 2) return std::nullopt;
      const float values[4] = {ifd.crop_origin->toFloat(0), ifd.crop_origin->toFloat(1), ifd.crop_size->toFloat(0),
                               ifd.crop_size->toFloat(1)};
      for (float v : values)
        if (!std::isfinite(v) || v < 0.0f || v > 65535.0f) return std::nullopt;
      CropRect crop;
      // The crop may be stored as fractions; halves round away from zero, so 12.5 becomes 13.
      crop.left = static_cast<std::uint32_t>(std::lround(values[0]));
      crop.top = static_cast<std::uint32_t>(std::lround(values[1]));
      crop.width = static_cast<std::uint32_t>(std::lround(values[2]));
      crop.height = static_cast<std::uint32_t>(std::lround(values[3]));
      if (crop.width == 0 || crop.height == 0) return std::nullopt;
      return crop;
    }
    return std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace raw_decoder
