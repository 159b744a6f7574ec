// Small DNG files for the RAW decoder's tests and benchmark, written with
// libtiff. Rationals of the EXIF block are patched in place after writing so
// that a test controls their exact numerator and denominator (0 included).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace dng_fixture {

struct Rational {
  std::uint32_t num = 0;
  std::uint32_t den = 1;
};

enum class Layout {
  Cfa,        // one sample per pixel behind a 2x2 colour filter array
  LinearRaw,  // three samples per pixel, already demosaiced
  Mono,       // one sample per pixel, no filter (monochrome camera)
};

struct DngFile {
  std::uint32_t width = 64;
  std::uint32_t height = 48;
  Layout layout = Layout::Cfa;
  // Colour of each cell of the 2x2 pattern, row by row: 0 red, 1 green, 2 blue.
  // The pattern starts at the top-left corner of the active area (as DNG
  // readers, LibRaw included, take it).
  std::array<std::uint8_t, 4> cfa = {0, 1, 1, 2};
  // width * height * samples-per-pixel values, rows top to bottom.
  std::vector<std::uint16_t> samples;

  std::string make = "Ostrel";
  std::string model = "Fixture One";
  std::uint16_t orientation = 0;  // 0: tag left out

  std::optional<std::uint32_t> black;  // BlackLevel (one value)
  std::optional<std::uint32_t> white;  // WhiteLevel (one value)
  std::optional<std::array<double, 3>> as_shot_neutral;
  std::optional<std::array<double, 9>> color_matrix1;  // XYZ -> camera
  std::uint16_t calibration_illuminant1 = 21;          // D65
  std::optional<std::array<std::uint32_t, 4>> active_area;  // top, left, bottom, right
  std::optional<std::array<std::uint32_t, 2>> default_crop_origin;  // x, y
  std::optional<std::array<std::uint32_t, 2>> default_crop_size;    // width, height

  // EXIF block (written only when at least one of these is set)
  std::optional<Rational> exposure_time;
  std::optional<Rational> f_number;
  std::optional<Rational> focal_length;
  std::optional<std::uint16_t> photographic_sensitivity;  // 0x8827
  std::optional<std::uint32_t> iso_speed;                 // 0x8833
  std::optional<std::uint32_t> recommended_exposure_index;  // 0x8832
  std::optional<std::string> date_time_original;

  std::uint32_t samples_per_pixel() const { return layout == Layout::LinearRaw ? 3 : 1; }
};

// An sRGB-to-XYZ (D65) inverse: a camera whose native colours are linear sRGB.
std::array<double, 9> srgb_camera_matrix();

// Colour (0 red, 1 green, 2 blue) of the filter over raw pixel (x, y).
int cfa_colour(const DngFile& dng, std::uint32_t x, std::uint32_t y);

// Fills dng.samples so that every pixel holds, after black subtraction and
// scaling to the white level, the camera-native colour (r, g, b) multiplied by
// the as-shot neutral: the camera's white balance then turns it back into
// (r, g, b). Values are in 0..1 of the white level.
void fill_uniform(DngFile& dng, double r, double g, double b);

// Like fill_uniform, but the rectangle [x0, x1) x [y0, y1) gets (pr, pg, pb).
void fill_patch(DngFile& dng, double r, double g, double b, std::uint32_t x0, std::uint32_t y0,
                std::uint32_t x1, std::uint32_t y1, double pr, double pg, double pb);

// Writes the file; throws std::runtime_error on failure. The pixel strips
// are placed last, after every tag, so that a cut file loses pixels first.
void write(const std::filesystem::path& path, const DngFile& dng);

// Points IFD0's EXIF IFD pointer of a written file at a new, empty IFD
// appended to the file: the EXIF values are gone, the file still decodes.
void empty_exif_ifd(const std::filesystem::path& path);

// Offset of the first pixel strip of a written file.
std::uint32_t first_strip_offset(const std::filesystem::path& path);

}  // namespace dng_fixture
