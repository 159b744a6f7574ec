/*
 * Turns a DngFile description into an uncompressed 16-bit little-endian DNG on disk, and inspects
 * or patches files written that way. The samples must be filled first, by fill_uniform or
 * fill_patch or by hand, because write refuses a count that does not match the size. write lets
 * libtiff produce the pixels, IFD0 and the EXIF IFD; finish_file then edits the closed file byte
 * by byte, to store exact rationals and to move the strips behind the tags. empty_exif_ifd and
 * first_strip_offset work on the finished file through the same little-endian readers.
 */
#include "raw_decoder/dng_fixture.h"

#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>

namespace dng_fixture {
namespace {

// TIFFSetField returns 1 on success. It is variadic, so the compiler cannot check the argument
// types: each call below must pass exactly the type and count that libtiff expects for its tag.
void check(int ok, const char* what) {
  if (ok != 1) throw std::runtime_error(std::string("libtiff: cannot set ") + what);
}

// Little-endian, lowest byte first: 10 01 00 00 in hex reads as 0x110. An offset that leads past
// the end throws, so a damaged file cannot cause a read outside the buffer.
std::uint32_t read_u32(const std::vector<unsigned char>& b, std::size_t at) {
  if (at + 4 > b.size()) throw std::runtime_error("dng fixture: offset out of file");
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

std::uint16_t read_u16(const std::vector<unsigned char>& b, std::size_t at) {
  if (at + 2 > b.size()) throw std::runtime_error("dng fixture: offset out of file");
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

// Unlike the readers this does not check the range: the caller must make sure that at + 4 bytes
// lie inside the buffer.
void write_u32(std::vector<unsigned char>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<unsigned char>(v >> (8 * i));
}

// Finds the entry of `tag` in the IFD at `ifd`; returns its offset in the file.
std::optional<std::size_t> find_entry(const std::vector<unsigned char>& b, std::uint32_t ifd, std::uint16_t tag) {
  const std::uint16_t count = read_u16(b, ifd);
  for (std::uint16_t i = 0; i < count; ++i) {
    // An IFD is a 2-byte count followed by entries of 12 bytes: tag (2), type (2), count (4),
    // value or offset (4). Entry 3 of an IFD at 100 thus starts at 100 + 2 + 36 = 138.
    const std::size_t entry = ifd + 2 + 12u * i;
    if (read_u16(b, entry) == tag) return entry;
  }
  return std::nullopt;
}

// Reads the values of a SHORT or LONG entry.
std::vector<std::uint32_t> entry_values(const std::vector<unsigned char>& b, std::size_t entry) {
  const std::uint16_t type = read_u16(b, entry + 2);
  const std::uint32_t count = read_u32(b, entry + 4);
  const std::size_t size = type == 3 ? 2 : 4;
  // Values that fit into 4 bytes stand in the entry itself, larger ones at the offset stored
  // there. Two SHORTs (4 bytes) are read at entry + 8, two LONGs (8 bytes) at the offset.
  const std::size_t at = count * size <= 4 ? entry + 8 : read_u32(b, entry + 8);
  std::vector<std::uint32_t> values;
  for (std::uint32_t i = 0; i < count; ++i)
    values.push_back(type == 3 ? read_u16(b, at + i * size) : read_u32(b, at + i * size));
  return values;
}

// After libtiff has written the file: sets the EXIF rationals to their exact
// num/den, and moves the pixel strips to the end of the file, as cameras lay
// them out (tags first), so that a cut file loses pixels, not tags.
void finish_file(const std::filesystem::path& path, const std::vector<std::pair<std::uint16_t, Rational>>& rationals) {
  std::vector<unsigned char> b;
  {
    // The inner scope closes the input before the same path is opened for writing at the end.
    std::ifstream in(path, std::ios::binary);
    b.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (b.size() < 8 || b[0] != 'I' || b[1] != 'I') throw std::runtime_error("dng fixture: not a little-endian TIFF");
  // Bytes 4 to 7 of the header hold the offset of IFD0.
  const std::uint32_t ifd0 = read_u32(b, 4);

  if (!rationals.empty()) {
    // 34665 is the tag in IFD0 whose value is the offset of the EXIF IFD.
    const auto exif_entry = find_entry(b, ifd0, 34665);
    if (!exif_entry) throw std::runtime_error("dng fixture: no EXIF IFD");
    const std::uint32_t exif_ifd = read_u32(b, *exif_entry + 8);
    for (const auto& [tag, r] : rationals) {
      const auto entry = find_entry(b, exif_ifd, tag);
      // Type 5 is RATIONAL, two LONGs. Its 8 bytes never fit into the entry, so the entry's value
      // field is known to be an offset.
      if (!entry || read_u16(b, *entry + 2) != 5 || read_u32(b, *entry + 4) != 1)
        throw std::runtime_error("dng fixture: EXIF rational not found");
      const std::uint32_t at = read_u32(b, *entry + 8);
      // libtiff was given a double and chose a fraction of its own; this puts back the numerator
      // and denominator asked for, even unreduced ones or a zero denominator. It has to happen
      // before the strips move, while `at` still matches the layout.
      write_u32(b, at, r.num);
      write_u32(b, at + 4, r.den);
    }
  }

  // libtiff wrote the strips first, from offset 8 on, then the tags. Lay the
  // file out again as header, tags, strips.
  const auto offsets_entry = find_entry(b, ifd0, 273);
  // 273 is StripOffsets and 279 StripByteCounts. The offsets must be of type 4 (LONG), because
  // they are overwritten below as 4-byte values.
  const auto counts_entry = find_entry(b, ifd0, 279);
  if (!offsets_entry || !counts_entry || read_u16(b, *offsets_entry + 2) != 4)
    throw std::runtime_error("dng fixture: no LONG strip offsets");
  const auto offsets = entry_values(b, *offsets_entry);
  const auto counts = entry_values(b, *counts_entry);
  // Walks the strips to prove that they fill the file from byte 8 without gaps; the single shift
  // used below is only right then. Offsets 8 and 6152 with counts 6144 and 100 give strips_end =
  // 6252 and a shift of 6244.
  std::size_t strips_end = 8;
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    if (offsets[i] != strips_end) throw std::runtime_error("dng fixture: strips are not first and contiguous");
    strips_end += counts[i];
  }
  const std::uint32_t shift = static_cast<std::uint32_t>(strips_end - 8);
  std::vector<unsigned char> out_bytes(b.begin(), b.begin() + 8);
  // Everything behind the strips slides down to byte 8, so each position there drops by `shift`.
  // The samples are 16 bits wide, so the shift is even and even offsets stay even.
  out_bytes.insert(out_bytes.end(), b.begin() + static_cast<std::ptrdiff_t>(strips_end), b.end());
  const std::size_t strips_at = out_bytes.size();
  out_bytes.insert(out_bytes.end(), b.begin() + 8, b.begin() + static_cast<std::ptrdiff_t>(strips_end));
  b = std::move(out_bytes);

  // Bytes per value for each TIFF field type, needed to tell inline values from offsets. The
  // one-byte types, such as BYTE, ASCII and UNDEFINED, take the default.
  const auto type_size = [](std::uint16_t type) -> std::size_t {
    switch (type) {
      case 3: case 8: return 2;
      case 4: case 9: case 11: case 13: return 4;
      case 5: case 10: case 12: return 8;
      default: return 1;
    }
  };
  // Every offset pointed past the strips; move it back by their size.
  const std::function<void(std::uint32_t)> relocate_ifd = [&](std::uint32_t ifd) {
    const std::uint16_t count = read_u16(b, ifd);
    for (std::uint16_t i = 0; i < count; ++i) {
      const std::size_t entry = ifd + 2 + 12u * i;
      const std::uint16_t tag = read_u16(b, entry);
      // The EXIF pointer is a single LONG and would pass for an inline value in the size test
      // below, yet it is an offset: it is moved here, and the IFD it leads to is relocated in
      // turn.
      if (tag == 34665) {
        const std::uint32_t exif = read_u32(b, entry + 8) - shift;
        write_u32(b, entry + 8, exif);
        relocate_ifd(exif);
      } else if (type_size(read_u16(b, entry + 2)) * read_u32(b, entry + 4) > 4) {
        // Only values larger than 4 bytes are stored by offset; subtracting from an inline value
        // would corrupt the tag. For StripOffsets this moves the list, not the offsets in it,
        // which are rewritten later.
        write_u32(b, entry + 8, read_u32(b, entry + 8) - shift);
      }
    }
    // The 4 bytes after the last entry link to the next IFD. A further directory in the chain
    // would keep its old offsets, so one is refused rather than left broken.
    const std::size_t next_at = ifd + 2 + 12u * count;
    if (read_u32(b, next_at) != 0) throw std::runtime_error("dng fixture: unexpected second IFD");
  };
  const std::uint32_t new_ifd0 = ifd0 - shift;
  write_u32(b, 4, new_ifd0);
  relocate_ifd(new_ifd0);
  // The entry has moved with its IFD, so it must be looked up again. A single strip offset sits in
  // the entry; a longer list is reached through its offset, which relocate_ifd must already have
  // corrected.
  const auto moved_offsets = find_entry(b, new_ifd0, 273);
  const std::size_t list = offsets.size() == 1 ? *moved_offsets + 8 : read_u32(b, *moved_offsets + 8);
  // The strips keep their order and lengths, so the new offsets are running sums from strips_at
  // and StripByteCounts needs no change.
  std::size_t at = strips_at;
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    write_u32(b, list + 4 * i, static_cast<std::uint32_t>(at));
    at += counts[i];
  }

  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  if (!out) throw std::runtime_error("dng fixture: cannot rewrite file");
}

// A file that cannot be opened gives an empty vector, on which the first read_u32 then throws.
std::vector<unsigned char> slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Avoids dividing by zero. The 1.0 only gets the tag written; finish_file replaces it with the
// real num/den.
double to_double(const Rational& r) { return r.den == 0 ? 1.0 : static_cast<double>(r.num) / r.den; }

// Turns a linear value, 0 for black and 1 for white, into the sample a camera would store. With
// black 100, white 1100 and neutral 0.5, 1, 1, a red value of 0.4 becomes 100 + 0.4 * 0.5 * 1000 =
// 300; dividing by the neutral during white balance brings 0.4 back.
std::uint16_t level(const DngFile& dng, double v, int channel) {
  const double black = dng.black.value_or(0);
  const double white = dng.white.value_or(65535);
  double scale = 1.0;
  if (dng.as_shot_neutral && dng.layout != Layout::Mono) {
    const auto& n = *dng.as_shot_neutral;
    // Relative to green, which must not be 0.
    scale = n[static_cast<std::size_t>(channel)] / n[1];
  }
  const double s = std::round(black + v * scale * (white - black));
  // Clamped before the cast, because converting a double outside the range of the target type is
  // undefined. Values above 1 can exceed the white level, up to 65535.
  return static_cast<std::uint16_t>(std::clamp(s, 0.0, 65535.0));
}

}  // namespace

// Row by row, the first three numbers giving red. A DNG colour matrix maps XYZ to camera space, so
// a camera given this one has linear sRGB as its own colour space.
std::array<double, 9> srgb_camera_matrix() {
  // XYZ (D65) -> linear sRGB
  return {3.2404542, -1.5371385, -0.4985314, -0.9692660, 1.8760108, 0.0415560, 0.0556434, -0.2040259, 1.0572252};
}

int cfa_colour(const DngFile& dng, std::uint32_t x, std::uint32_t y) {
  // The pattern starts at the top-left corner of the active area.
  const std::uint32_t top = dng.active_area ? (*dng.active_area)[0] : 0;
  const std::uint32_t left = dng.active_area ? (*dng.active_area)[1] : 0;
  // Adding 2 before subtracting keeps the unsigned arithmetic from wrapping below zero. With an
  // active area starting at row 1, y = 1 gives (1 + 2 - 1) % 2 = 0, the first pattern row, and y =
  // 0 gives 1.
  return dng.cfa[((y + 2 - top % 2) % 2) * 2 + ((x + 2 - left % 2) % 2)];
}

// Replaces all samples: pr, pg, pb inside the rectangle, whose x1 and y1 are exclusive, and r, g,
// b elsewhere. Size, layout, levels, neutral, CFA pattern and active area must be set beforehand,
// since the stored samples depend on them.
void fill_patch(DngFile& dng, double r, double g, double b, std::uint32_t x0, std::uint32_t y0, std::uint32_t x1,
                std::uint32_t y1, double pr, double pg, double pb) {
  const std::uint32_t spp = dng.samples_per_pixel();
  dng.samples.assign(static_cast<std::size_t>(dng.width) * dng.height * spp, 0);
  for (std::uint32_t y = 0; y < dng.height; ++y) {
    for (std::uint32_t x = 0; x < dng.width; ++x) {
      const bool in = x >= x0 && x < x1 && y >= y0 && y < y1;
      const double rgb[3] = {in ? pr : r, in ? pg : g, in ? pb : b};
      const std::size_t at = (static_cast<std::size_t>(y) * dng.width + x) * spp;
      switch (dng.layout) {
        case Layout::Cfa: {
          // A mosaic keeps one colour per pixel; the other two of rgb are dropped.
          const int c = cfa_colour(dng, x, y);
          dng.samples[at] = level(dng, rgb[c], c);
          break;
        }
        case Layout::LinearRaw:
          for (int c = 0; c < 3; ++c) dng.samples[at + static_cast<std::size_t>(c)] = level(dng, rgb[c], c);
          break;
        case Layout::Mono:
          // A monochrome sample is taken from the red argument alone; green and blue have no
          // effect.
          dng.samples[at] = level(dng, rgb[0], 0);
          break;
      }
    }
  }
}

// Appends an empty IFD and points the EXIF tag at it. The old EXIF IFD stays in the file, but
// nothing refers to it any more.
void empty_exif_ifd(const std::filesystem::path& path) {
  auto b = slurp(path);
  const auto entry = find_entry(b, read_u32(b, 4), 34665);
  if (!entry) throw std::runtime_error("dng fixture: no EXIF IFD");
  // Rounds an odd size up, 101 to 102, because TIFF wants an IFD to begin on an even offset.
  b.resize((b.size() + 1) / 2 * 2);
  write_u32(b, *entry + 8, static_cast<std::uint32_t>(b.size()));
  b.resize(b.size() + 6, 0);  // no entries, no next IFD
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// In a file from write this is also where the tags end: a cut at or after this offset keeps all
// the metadata.
std::uint32_t first_strip_offset(const std::filesystem::path& path) {
  const auto b = slurp(path);
  const auto entry = find_entry(b, read_u32(b, 4), 273);
  if (!entry) throw std::runtime_error("dng fixture: no strips");
  return entry_values(b, *entry).at(0);
}

// The rectangle from 0 to 0 contains no pixel, so everything gets the background colour.
void fill_uniform(DngFile& dng, double r, double g, double b) { fill_patch(dng, r, g, b, 0, 0, 0, 0, r, g, b); }

void write(const std::filesystem::path& path, const DngFile& dng) {
  const std::uint32_t spp = dng.samples_per_pixel();
  // The row loop below copies width * spp samples for each row without further checks, so the
  // count has to be right here.
  if (dng.samples.size() != static_cast<std::size_t>(dng.width) * dng.height * spp)
    throw std::runtime_error("dng fixture: sample count does not match the size");

  // The handler is global to the process: libtiff's warnings stay off for later calls too, not
  // just for this file.
  TIFFSetWarningHandler(nullptr);
  // The "l" forces little-endian output on any host; finish_file and the byte readers depend on
  // it.
  TIFF* tif = TIFFOpen(path.c_str(), "wl");
  if (tif == nullptr) throw std::runtime_error("libtiff: cannot create " + path.string());
  // Closes the file when a check throws. It holds a reference to the pointer, so setting tif to
  // null after the normal close keeps it from closing twice.
  struct Closer {
    TIFF*& t;
    ~Closer() {
      if (t != nullptr) TIFFClose(t);
    }
  } closer{tif};

  check(TIFFSetField(tif, TIFFTAG_SUBFILETYPE, 0), "SubfileType");
  check(TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, dng.width), "ImageWidth");
  check(TIFFSetField(tif, TIFFTAG_IMAGELENGTH, dng.height), "ImageLength");
  check(TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16), "BitsPerSample");
  check(TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, spp), "SamplesPerPixel");
  check(TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE), "Compression");
  check(TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG), "PlanarConfig");
  // Strips of at most 64 KiB, but at least one row. A mosaic 64 pixels wide gets 65536 / (64 * 2)
  // = 512 rows, so a 48-row image is one strip; three samples at width 4096 give 65536 / 24576 = 2
  // rows.
  check(TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, std::max<std::uint32_t>(1, 65536 / (dng.width * spp * 2))),
        "RowsPerStrip");
  const std::uint16_t photometric =
      dng.layout == Layout::Cfa ? 32803 : 34892;  // LinearRaw, one sample for a monochrome camera
  check(TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, photometric), "Photometric");
  check(TIFFSetField(tif, TIFFTAG_MAKE, dng.make.c_str()), "Make");
  check(TIFFSetField(tif, TIFFTAG_MODEL, dng.model.c_str()), "Model");
  // Orientation 0 means that the tag is left out, so a reader's handling of a missing tag can be
  // tested.
  if (dng.orientation != 0) check(TIFFSetField(tif, TIFFTAG_ORIENTATION, dng.orientation), "Orientation");

  const std::uint8_t version[4] = {1, 4, 0, 0};
  check(TIFFSetField(tif, TIFFTAG_DNGVERSION, version), "DNGVersion");
  const std::string unique = dng.make + " " + dng.model;
  check(TIFFSetField(tif, TIFFTAG_UNIQUECAMERAMODEL, unique.c_str()), "UniqueCameraModel");
  if (dng.layout == Layout::Cfa) {
    const std::uint16_t dim[2] = {2, 2};
    check(TIFFSetField(tif, TIFFTAG_CFAREPEATPATTERNDIM, dim), "CFARepeatPatternDim");
    check(TIFFSetField(tif, TIFFTAG_CFAPATTERN, 4, dng.cfa.data()), "CFAPattern");
    const std::uint8_t plane[3] = {0, 1, 2};
    check(TIFFSetField(tif, TIFFTAG_CFAPLANECOLOR, 3, plane), "CFAPlaneColor");
    check(TIFFSetField(tif, TIFFTAG_CFALAYOUT, 1), "CFALayout");
  }
  if (dng.black) {
    // libtiff reads an array of float for this tag; a pointer to the double itself would be
    // misread.
    const float black = static_cast<float>(*dng.black);
    check(TIFFSetField(tif, TIFFTAG_BLACKLEVEL, 1, &black), "BlackLevel");
  }
  if (dng.white) {
    const std::uint32_t white = *dng.white;
    check(TIFFSetField(tif, TIFFTAG_WHITELEVEL, 1, &white), "WhiteLevel");
  }
  if (dng.as_shot_neutral) {
    float n[3];
    for (int i = 0; i < 3; ++i) n[i] = static_cast<float>((*dng.as_shot_neutral)[static_cast<std::size_t>(i)]);
    check(TIFFSetField(tif, TIFFTAG_ASSHOTNEUTRAL, 3, n), "AsShotNeutral");
  }
  if (dng.color_matrix1) {
    float m[9];
    for (int i = 0; i < 9; ++i) m[i] = static_cast<float>((*dng.color_matrix1)[static_cast<std::size_t>(i)]);
    check(TIFFSetField(tif, TIFFTAG_COLORMATRIX1, 9, m), "ColorMatrix1");
    check(TIFFSetField(tif, TIFFTAG_CALIBRATIONILLUMINANT1, dng.calibration_illuminant1), "CalibrationIlluminant1");
  }
  if (dng.active_area) {
    std::uint32_t a[4];
    std::copy(dng.active_area->begin(), dng.active_area->end(), a);
    check(TIFFSetField(tif, TIFFTAG_ACTIVEAREA, a), "ActiveArea");
  }
  if (dng.default_crop_origin) {
    const float o[2] = {static_cast<float>((*dng.default_crop_origin)[0]),
                        static_cast<float>((*dng.default_crop_origin)[1])};
    check(TIFFSetField(tif, TIFFTAG_DEFAULTCROPORIGIN, o), "DefaultCropOrigin");
  }
  if (dng.default_crop_size) {
    const float s[2] = {static_cast<float>((*dng.default_crop_size)[0]),
                        static_cast<float>((*dng.default_crop_size)[1])};
    check(TIFFSetField(tif, TIFFTAG_DEFAULTCROPSIZE, s), "DefaultCropSize");
  }

  const bool has_exif = dng.exposure_time || dng.f_number || dng.focal_length || dng.photographic_sensitivity ||
                        dng.iso_speed || dng.recommended_exposure_index || dng.date_time_original;
  // Only creates the entry. The real offset is not known until the EXIF IFD has been written, and
  // is filled in further down.
  if (has_exif) check(TIFFSetField(tif, TIFFTAG_EXIFIFD, static_cast<toff_t>(0)), "ExifIFD");

  std::vector<std::uint16_t> row(static_cast<std::size_t>(dng.width) * spp);
  for (std::uint32_t y = 0; y < dng.height; ++y) {
    // TIFFWriteScanline takes a non-const buffer, so each row goes through a copy and dng stays
    // untouched.
    std::memcpy(row.data(), dng.samples.data() + static_cast<std::size_t>(y) * row.size(), row.size() * 2);
    if (TIFFWriteScanline(tif, row.data(), y, 0) != 1) throw std::runtime_error("libtiff: cannot write a row");
  }
  // The handle holds one current directory at a time, so IFD0 must be on disk before the EXIF
  // directory takes its place.
  if (TIFFWriteDirectory(tif) != 1) throw std::runtime_error("libtiff: cannot write IFD0");

  std::vector<std::pair<std::uint16_t, Rational>> rationals;
  if (has_exif) {
    // Success is 0 here, unlike the other libtiff calls in this function, which return 1.
    if (TIFFCreateEXIFDirectory(tif) != 0) throw std::runtime_error("libtiff: cannot create the EXIF IFD");
    if (dng.exposure_time) {
      check(TIFFSetField(tif, EXIFTAG_EXPOSURETIME, to_double(*dng.exposure_time)), "ExposureTime");
      // Remembered with its tag so that finish_file can write the exact fraction over libtiff's
      // own.
      rationals.emplace_back(EXIFTAG_EXPOSURETIME, *dng.exposure_time);
    }
    if (dng.f_number) {
      check(TIFFSetField(tif, EXIFTAG_FNUMBER, to_double(*dng.f_number)), "FNumber");
      rationals.emplace_back(EXIFTAG_FNUMBER, *dng.f_number);
    }
    if (dng.focal_length) {
      check(TIFFSetField(tif, EXIFTAG_FOCALLENGTH, to_double(*dng.focal_length)), "FocalLength");
      rationals.emplace_back(EXIFTAG_FOCALLENGTH, *dng.focal_length);
    }
    if (dng.photographic_sensitivity) {
      const std::uint16_t iso = *dng.photographic_sensitivity;
      check(TIFFSetField(tif, EXIFTAG_ISOSPEEDRATINGS, 1, &iso), "ISOSpeedRatings");
    }
    if (dng.iso_speed) check(TIFFSetField(tif, EXIFTAG_ISOSPEED, *dng.iso_speed), "ISOSpeed");
    if (dng.recommended_exposure_index)
      check(TIFFSetField(tif, EXIFTAG_RECOMMENDEDEXPOSUREINDEX, *dng.recommended_exposure_index),
            "RecommendedExposureIndex");
    if (dng.date_time_original)
      check(TIFFSetField(tif, EXIFTAG_DATETIMEORIGINAL, dng.date_time_original->c_str()), "DateTimeOriginal");
    toff_t exif_offset = 0;
    // Writes the EXIF IFD and reports its offset. Only then can IFD0 be loaded again, given that
    // offset and rewritten; in another order the pointer would stay 0 or land in the wrong
    // directory.
    if (TIFFWriteCustomDirectory(tif, &exif_offset) != 1) throw std::runtime_error("libtiff: cannot write EXIF IFD");
    if (TIFFSetDirectory(tif, 0) != 1) throw std::runtime_error("libtiff: cannot go back to IFD0");
    check(TIFFSetField(tif, TIFFTAG_EXIFIFD, exif_offset), "ExifIFD");
    if (TIFFRewriteDirectory(tif) != 1) throw std::runtime_error("libtiff: cannot rewrite IFD0");
  }
  // Must come before finish_file, which reads and replaces the file by its path: closing makes
  // libtiff flush what it still holds.
  TIFFClose(tif);
  tif = nullptr;
  finish_file(path, rationals);
}

}  // namespace dng_fixture
