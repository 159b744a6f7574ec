#pragma once
// Image input and output: every pixel the application reads from a photo file
// and every JPEG it writes go through this area.
//
//   - pixel buffers (8-bit RGB, 3 bytes a pixel, rows top to bottom, no padding),
//     EXIF orientations and quarter turns;
//   - the EXIF summary `ExifData` of a photo file (JPEG, TIFF, HEIF, PNG, WebP,
//     camera RAW through the decoder program);
//   - colour profiles: detection, the sRGB-likeness test, conversion to sRGB;
//   - source decoding by extension (JPEG, PNG, TIFF, WebP, GIF, BMP, HEIF, RAW);
//   - the proxy and thumbnail writers (resize, JPEG encoder);
//   - the RAW develop preset and the CPU develop of an adjusted render;
//   - the client of the `ostrel-raw-decoder` program.
//
// Image operations print their trace lines ("[ImageProcessing] …") on
// standard output; colour-management warnings go to the application log with
// the tag "[Couleurs]". Every operation is synchronous and keeps no state
// between calls, apart from the process-wide sRGB profile bytes and the
// decoder program's location.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "core/time.h"

namespace ostrel::imaging {

// ---------------------------------------------------------------------------
// Pixel buffers, orientation and rotations

using Pixels = std::vector<std::uint8_t>;

// A decoded image: RGB (3 bytes a pixel) or RGBA (4) as each function says.
struct Image {
  Pixels pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Errors of decoding and writing are one text (Result<T>'s error string).

// EXIF orientation 2-8 turns or mirrors the image; any other value leaves it
// as it is. Orientations 5-8 swap width and height. Prints the
// "[ApplyOrientation]" trace lines. A buffer shorter than width × height × 3
// is never read beyond its end (the image comes back unchanged).
Image apply_orientation_raw(Pixels pixels, std::uint32_t width, std::uint32_t height, std::int32_t orientation);

// Quarter turns of an RGB buffer of width × height; the result has the same
// byte length (rotate_90 and rotate_270 give an image height pixels wide).
Pixels rotate_90(std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height);
Pixels rotate_180(std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height);
Pixels rotate_270(std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height);

// The same transforms for any pixel size (3 for RGB, 4 for RGBA).
Image orient_pixels(Pixels pixels, std::uint32_t width, std::uint32_t height, std::int32_t orientation,
                    unsigned channels);

// RGB to RGBA with alpha 255 (⌊n / 3⌋ pixels for n bytes).
Pixels rgb_to_rgba(std::span<const std::uint8_t> rgb);

// ---------------------------------------------------------------------------
// File classes (extension only, ASCII case ignored)

// The 25 camera RAW extensions, three letters each.
inline constexpr std::array<std::string_view, 25> kRawExtensions{
    "cr2", "cr3", "crw", "nef", "nrw", "arw", "srf", "sr2", "raf", "orf", "rw2", "pef", "dng",
    "3fr", "fff", "iiq", "rwl", "srw", "erf", "kdc", "dcr", "mrw", "mef", "x3f", "raw"};

bool is_raw_file(const std::filesystem::path& path);  // EXIF reader's test
bool is_raw(const std::filesystem::path& path);       // decoder's test (the same list)
bool is_jpeg(const std::filesystem::path& path);      // jpg, jpeg
bool is_heif(const std::filesystem::path& path);      // heic, heif, hif

// ---------------------------------------------------------------------------
// What a file holds, and how big an image may be

// The largest image any decoder of the program reads, in pixels: far above
// the largest camera frame, far below what a small compressed file can
// announce (a decompression bomb). A bigger image is refused from its
// header, before any pixel is decoded.
inline constexpr std::uint64_t kMaxImagePixels = 200'000'000;
// Success, or "Image trop grande : 30000 × 30000 pixels (900 mégapixels) ;
// la limite est de 200 mégapixels".
Status check_pixel_limit(std::uint32_t width, std::uint32_t height);

enum class Format { Jpeg, Png, Tiff, Webp, Gif, Bmp, Heif, Raw };
// "JPEG", "PNG", "TIFF", "WebP", "GIF", "BMP", "HEIF", "RAW".
std::string_view format_name(Format format);
// The format the first bytes of a file announce (16 bytes are enough);
// nothing for any other content. TIFF-structured camera RAW files answer
// Tiff; Canon CR3, Fujifilm RAF, Olympus ORF and Panasonic RW2 answer Raw.
std::optional<Format> sniff_format(std::span<const std::uint8_t> head);
// The format an extension names (lower case, without its dot): the still
// image kinds, and Raw for the camera RAW extensions; nothing otherwise.
std::optional<Format> format_of_extension(std::string_view lowered_extension);
// The stored size read from the header alone (no pixel decoded) of a JPEG,
// PNG, TIFF, WebP, GIF, BMP or HEIF file, by its content; an error for
// anything else (RAW included).
Result<std::pair<std::uint32_t, std::uint32_t>> read_header_size(const std::filesystem::path& path);

// ---------------------------------------------------------------------------
// EXIF summary

struct ExifData {
  std::int32_t orientation = 1;
  std::optional<Instant> date_time_original;  // UTC
  std::optional<std::string> make;
  std::optional<std::string> model;
  std::optional<double> focal_length;
  std::optional<double> f_number;
  std::optional<double> exposure_time;
  std::optional<std::uint32_t> iso;
  std::optional<bool> flash;
  std::optional<std::uint32_t> image_width;
  std::optional<std::uint32_t> image_height;
  std::optional<std::string> software;
  std::optional<double> gps_latitude;
  std::optional<double> gps_longitude;
  std::optional<std::string> white_balance;
  std::optional<std::string> exposure_mode;
  std::optional<std::string> metering_mode;
  std::optional<std::string> lens_make;
  std::optional<std::string> lens_model;
  std::optional<double> lens_focal_min;
  std::optional<double> lens_focal_max;
  std::optional<double> lens_aperture_max;
  std::optional<std::string> artist;
  std::optional<std::string> description;
  std::optional<std::uint32_t> color_temperature_kelvin;

  bool operator==(const ExifData&) const = default;
};

// The 25 JSON keys, in their written order.
inline constexpr std::array<std::string_view, 25> kExifKeys{
    "orientation",  "dateTimeOriginal", "make",          "model",        "focalLength",
    "fNumber",      "exposureTime",     "iso",           "flash",        "imageWidth",
    "imageHeight",  "software",         "gpsLatitude",   "gpsLongitude", "whiteBalance",
    "exposureMode", "meteringMode",     "lensMake",      "lensModel",    "lensFocalMin",
    "lensFocalMax", "lensApertureMax",  "artist",        "description",  "colorTemperatureKelvin"};

// Summary of a photo file; a camera RAW file is read through the decoder
// program and merged with its standard EXIF. Any failure gives nothing.
std::optional<ExifData> extract_exif_data(const std::filesystem::path& path);
// Standard EXIF only (JPEG, TIFF and TIFF-based RAW, HEIF, PNG eXIf, WebP EXIF).
std::optional<ExifData> extract_exif_from_standard(const std::filesystem::path& path);
// The same, asking the decoder program at `location` for a RAW file.
namespace raw_sidecar {
using Location = std::expected<std::filesystem::path, std::string>;
}
std::optional<ExifData> extract_exif_data_at(const raw_sidecar::Location& location,
                                             const std::filesystem::path& path);
// The same from a TIFF structure in memory (the bytes after "Exif\0\0").
std::optional<ExifData> exif_from_tiff_bytes(std::span<const std::uint8_t> tiff, std::string_view file_name = {});

// Compact JSON text: all 25 keys in order, absent values and non-finite
// floats as null, dates as "YYYY-MM-DDTHH:MM:SSZ".
std::string exif_to_json(const ExifData& exif);
// Reads a stored summary (object by key, or an array of 25 values).
// Errors: "missing field `orientation`", "duplicate field `x`", type errors.
Result<ExifData> exif_from_json(std::string_view text);

// LightSource code to kelvin (nothing for codes without a temperature).
std::optional<std::uint32_t> light_source_kelvin(std::uint32_t code);
// As-shot white-balance coefficients (r, g, b, …) to a correlated colour
// temperature in 1500..12000 K, or nothing.
std::optional<std::uint32_t> kelvin_from_wb_coeffs(const std::array<std::optional<float>, 4>& coeffs);

// ---------------------------------------------------------------------------
// RAW decoder client (`ostrel-raw-decoder`)

namespace raw_sidecar {

struct SidecarError {
  std::string message;
  // "raw-decoder sidecar: " + message
  std::string display() const;
};
template <class T>
using SidecarResult = std::expected<T, SidecarError>;

struct RunOutput {
  int exit_code = 0;   // exit code of a normal exit
  std::string stdout_bytes;
  std::string stderr_bytes;
};

struct SidecarDimensions {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct SidecarExif {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string make;
  std::string model;
  std::uint16_t orientation = 1;
  std::array<std::optional<float>, 4> wb_coeffs{};
  std::optional<std::uint32_t> iso;
  std::optional<double> exposure_time;
  std::optional<double> f_number;
  std::optional<double> focal_length;
  std::optional<std::string> date_time_original;
};

// Where the decoder program is: a path, or the text of the failed look-up.
using Location = std::expected<std::filesystem::path, std::string>;

// The look-up from the running program's path: "<dir>/ostrel-raw-decoder",
// then "<dir>/../Resources/ostrel-raw-decoder".
Location locate_from_executable(const Result<std::filesystem::path>& executable);
// The process-wide location, looked up once on first use.
const Location& sidecar_path();

// Time limit after OSTREL_SIDECAR_DELAY_MS is taken off, and its text
// ("30s", "28.5s").
std::chrono::milliseconds effective_timeout(std::uint64_t timeout_secs);
std::string format_timeout(std::chrono::milliseconds timeout);

// Runs "nice -n 10 <decoder> args…" with the time limit.
SidecarResult<RunOutput> run_sidecar(const std::vector<std::string>& args, std::uint64_t timeout_secs);
SidecarResult<SidecarDimensions> dimensions(const std::filesystem::path& raw_file);
SidecarResult<SidecarExif> exif(const std::filesystem::path& raw_file);
// 8-bit sRGB RGB pixels in the raw image's own orientation.
SidecarResult<Image> decode(const std::filesystem::path& raw_file);

// The same against an explicit decoder location (tools, tests).
SidecarResult<RunOutput> run_sidecar_at(const Location& location, const std::vector<std::string>& args,
                                        std::uint64_t timeout_secs);
SidecarResult<SidecarDimensions> dimensions_at(const Location& location, const std::filesystem::path& raw_file);
SidecarResult<SidecarExif> exif_at(const Location& location, const std::filesystem::path& raw_file);
SidecarResult<Image> decode_at(const Location& location, const std::filesystem::path& raw_file);

// Parsers of the decoder's answers (errors carry the parser's text only).
Result<SidecarDimensions> parse_dimensions(std::string_view text);
Result<SidecarExif> parse_exif(std::string_view text);
// Reads a sidecar blob file ("ORWB", version 1, 3 samples, width, height, pixels).
SidecarResult<Image> read_blob(const std::filesystem::path& blob);

}  // namespace raw_sidecar

// ---------------------------------------------------------------------------
// HEIF decoding (libheif)

namespace heif_decode {

struct HeifError {
  enum class Kind { CodecMissing, Failed };
  Kind kind = Kind::Failed;
  std::string text;  // Failed only
  // The codec-missing text, or "Décodage HEIF impossible: " + text.
  std::string display() const;
};
template <class T>
using HeifResult = std::expected<T, HeifError>;

// Shown for a missing HEIF codec.
extern const std::string_view kCodecMissingText;

bool is_heif(const std::filesystem::path& path);
// Stored size, before orientation.
HeifResult<std::pair<std::uint32_t, std::uint32_t>> heif_dimensions(const std::filesystem::path& path);
// Upright, premultiplied RGBA (the file's EXIF orientation applied once).
HeifResult<Image> decode_heif_rgba(const std::filesystem::path& path);
// The same without alpha.
HeifResult<Image> decode_heif_rgb(const std::filesystem::path& path);
// The EXIF block (TIFF bytes) of the primary image, if any.
std::optional<std::vector<std::uint8_t>> heif_exif_block(const std::filesystem::path& path);

}  // namespace heif_decode

// ---------------------------------------------------------------------------
// Colour profiles and sRGB conversion (Little CMS 2)

namespace color_profile {

struct DetectedProfile {
  enum class Kind { NoProfile, AdobeRgbExif, EmbeddedIcc };
  Kind kind = Kind::NoProfile;
  std::vector<std::uint8_t> icc;  // EmbeddedIcc only
};

// A colour-engine profile that needs converting to sRGB (move-only).
class SourceProfile {
 public:
  SourceProfile() = default;
  explicit SourceProfile(void* handle);
  SourceProfile(SourceProfile&&) noexcept;
  SourceProfile& operator=(SourceProfile&&) noexcept;
  SourceProfile(const SourceProfile&) = delete;
  SourceProfile& operator=(const SourceProfile&) = delete;
  ~SourceProfile();
  void* handle() const { return handle_; }

 private:
  void* handle_ = nullptr;
};

struct IccChunk {
  std::uint8_t sequence = 0;
  std::vector<std::uint8_t> data;
};

struct JpegHeader {
  std::optional<std::vector<std::uint8_t>> icc;
  std::optional<std::vector<std::uint8_t>> exif;  // from the TIFF header on
};

DetectedProfile detect(const std::filesystem::path& path);
// Nothing when no conversion is needed or none is possible.
std::optional<SourceProfile> source_profile(const DetectedProfile& detected);
// Converts 8-bit RGB (3) or RGBA (4, alpha kept) pixels to sRGB in place.
bool to_srgb(std::span<std::uint8_t> pixels, unsigned channels, const DetectedProfile& detected);
bool jpeg_has_icc(const std::filesystem::path& path);
// The sRGB ICC profile every written JPEG embeds (empty if it cannot be made).
const std::vector<std::uint8_t>& srgb_icc();

// Steps, exposed for the tools and the tests.
JpegHeader read_jpeg_header(std::span<const std::uint8_t> bytes);
JpegHeader read_jpeg_header_file(const std::filesystem::path& path);
std::optional<std::vector<std::uint8_t>> assemble_icc(std::vector<IccChunk> chunks);
bool exif_says_adobe_rgb(std::span<const std::uint8_t> exif);
bool is_srgb_like(const SourceProfile& profile);
bool is_srgb_like_icc(std::span<const std::uint8_t> icc);

}  // namespace color_profile

// ---------------------------------------------------------------------------
// RAW develop preset and the CPU develop of an adjusted render

struct CurvePoint {
  float x = 0;
  float y = 0;
};

struct RawDevelopPreset {
  std::vector<CurvePoint> luma_curve;  // 0..1 scale, ascending input
  float brightness = 0, contrast = 0, saturation = 0, exposure = 0;
  float highlights = 0, shadows = 0, whites = 0, blacks = 0;
  float temperature = 0, tint = 0, vibrance = 0, clarity = 0;
  // red, orange, yellow, green, cyan, blue, purple, magenta
  std::array<float, 8> hue_bands{}, saturation_bands{}, luminance_bands{};
  float sharpness = 0, noise_reduction = 0, vignette = 0, grain = 0;
};

// Exposure, brightness/contrast, luma curve and saturation, in place.
void apply_preset_to_rgb(std::span<std::uint8_t> pixels, std::uint32_t width, std::uint32_t height,
                         const RawDevelopPreset& preset);

struct ImageCurves {
  std::vector<CurvePoint> luma, red, green, blue;  // 0..255 scale
  bool is_identity() const;
};

struct ImageAdjustments {
  std::optional<ImageCurves> curves;
  float brightness = 0, contrast = 0, saturation = 0, highlights = 0, shadows = 0;
  float gamma = 1;
  float temperature = 0, tint = 0, vibrance = 0, exposure = 0;
  float white_point = 0, black_point = 0;
  float vignette_amount = 0, vignette_size = 0, vignette_roundness = 0, vignette_feather = 0;
  float grain_amount = 0, grain_size = 0;
};

// Tone table (gamma, brightness, contrast), saturation, highlights/shadows
// through a guided filter, point curves; in place on 8-bit RGB.
void cpu_develop(std::span<std::uint8_t> pixels, std::uint32_t width, std::uint32_t height,
                 const ImageAdjustments& adjustments);
std::array<std::uint8_t, 256> generate_curve_lut(std::span<const CurvePoint> points);
std::vector<float> box_filter(std::span<const float> plane, std::uint32_t width, std::uint32_t height,
                              std::uint32_t radius);

// ---------------------------------------------------------------------------
// Source decoding

// 8-bit RGB of any supported file; RAW through the decoder program (with the
// preset when given), colour-converted to sRGB when `convert_colors` is set.
Result<Image> decode_source_rgb(const std::filesystem::path& path, const RawDevelopPreset* preset,
                                bool convert_colors);
// JPEG to RGB through libjpeg-turbo (grey and CMYK made RGB; over 16384
// pixels refused), no orientation, no colour step.
Result<Image> decode_jpeg_fast(const std::filesystem::path& path);
// The same written by the library straight as RGBA (alpha 255), with no RGB
// copy between: the colours are those of decode_jpeg_fast.
Result<Image> decode_jpeg_fast_rgba(const std::filesystem::path& path);
// decode_jpeg_fast (RGBA when `rgba` is set), shrunk on load: `choose` gets
// the stored size and answers the DCT scale denominator (2, 4 or 8; anything
// else decodes at full size). A side of n pixels comes out as
// ceil(n / denominator). The file is read once.
Result<Image> decode_jpeg_reduced(const std::filesystem::path& path,
                                  const std::function<unsigned(std::uint32_t, std::uint32_t)>& choose,
                                  bool rgba = false);
// RGBA of a still image (not RAW), no orientation, no colour step: PNG,
// TIFF and WebP keep their alpha (255 elsewhere), HEIF comes upright; an
// extension that names no format (".jpe", none) is settled by the content.
Result<Image> decode_image_rgba(const std::filesystem::path& path);
// Upright RGBA (alpha 255).
Result<Image> decode_original_to_rgba8_colors(const std::filesystem::path& path, std::int32_t orientation,
                                              const RawDevelopPreset* preset, bool convert_colors);
// Stored size, before orientation.
Result<std::pair<std::uint32_t, std::uint32_t>> get_image_dimensions(const std::filesystem::path& path);

// ---------------------------------------------------------------------------
// Proxy and thumbnail writing

enum class ResizeFilter { CatmullRom, Lanczos3, Triangle, Gaussian };

// Interleaved pixels: 1 to 4 channels of 8-bit or 16-bit (native byte order)
// samples, rows tightly packed.
struct PixelLayout {
  unsigned channels = 4;
  unsigned bytes_per_sample = 1;
};

// The one resampler every resize of the program goes through: separable,
// fixed-point weights, a 16-bit intermediate streamed through a few rows,
// output rows spread over worker threads. A zero-sized target gives an empty
// result; "Source image error: …" / "Resize error: …".
Result<Pixels> resample(std::span<const std::uint8_t> pixels, std::uint32_t src_width, std::uint32_t src_height,
                        std::uint32_t dst_width, std::uint32_t dst_height, PixelLayout layout, ResizeFilter filter);
// The same into a caller's buffer of at least dst_width x dst_height pixels.
Status resample_into(std::span<const std::uint8_t> pixels, std::uint32_t src_width, std::uint32_t src_height,
                     std::span<std::uint8_t> out, std::uint32_t dst_width, std::uint32_t dst_height,
                     PixelLayout layout, ResizeFilter filter);

// Long edge limited to `limit`, never enlarged; the other side rounded half
// away from zero and at least 1.
std::pair<std::uint32_t, std::uint32_t> target_size(std::uint32_t width, std::uint32_t height,
                                                    std::uint32_t limit);

// `resample` of RGB pixels (the buffer exactly width x height x 3).
Result<Pixels> fast_resize_raw(std::span<const std::uint8_t> pixels, std::uint32_t src_width,
                               std::uint32_t src_height, std::uint32_t dst_width, std::uint32_t dst_height,
                               ResizeFilter filter);
// Baseline JPEG, JFIF 1.02, sRGB ICC in APP2, 4:4:4, standard tables scaled
// by quality (0 counts as 1, above 100 as 100).
Result<std::string> encode_jpeg_raw(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                    std::uint32_t height, std::uint8_t quality);

struct ProxyJpeg {
  std::string bytes;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// How a proxy's source is read. Whole: a JPEG whose data stop before the
// end of its image (the decoder's "premature end" warning) is refused with
// the file named, and a TIFF strip that cannot be read is an error; an
// import reads its sources so. Lenient: what the file holds is shown, grey
// where it stops (a photo already in the catalog).
enum class SourceReading { Lenient, Whole };

// The proxy's pixels: the source decoded, upright, in sRGB, resized so its
// long edge is at most max_size (RGB). Large PNG and TIFF sources are
// decoded in bands and reduced on the way, so their whole pixels are never
// held at once. With `decode_bands` above one, a JPEG source is decoded in
// that many bands side by side (a caller with cores to spare: the pixels
// sooner, for more work in all).
Result<Image> proxy_pixels(const std::filesystem::path& source, std::uint32_t max_size, std::int32_t orientation,
                           const RawDevelopPreset* preset, SourceReading reading = SourceReading::Lenient,
                           unsigned decode_bands = 1);
// The proxy's pixels and their JPEG at `quality`. A JPEG source that needs
// neither a turn nor a colour conversion is made in one stream (its rows
// resized as they are decoded and encoded as they are resized); any other
// is proxy_pixels, then encoded.
struct ProxyImage {
  Image pixels;
  std::string jpeg;
};
Result<ProxyImage> proxy_image(const std::filesystem::path& source, std::uint32_t max_size, std::uint8_t quality,
                               std::int32_t orientation, const RawDevelopPreset* preset,
                               SourceReading reading = SourceReading::Lenient, unsigned decode_bands = 1);
// Upright sRGB proxy whose long edge is at most max_size: proxy_image's
// JPEG.
Result<ProxyJpeg> generate_proxy_jpeg(const std::filesystem::path& source, std::uint32_t max_size,
                                      std::uint8_t quality, std::int32_t orientation,
                                      const RawDevelopPreset* preset,
                                      SourceReading reading = SourceReading::Lenient);
// The same written whole to `destination` (temporary file, then rename).
Status generate_proxy(const std::filesystem::path& source, const std::filesystem::path& destination,
                      std::uint32_t max_size, std::uint8_t quality, std::int32_t orientation,
                      const RawDevelopPreset* preset, SourceReading reading = SourceReading::Lenient);
// Thumbnail of upright sRGB pixels (normally a proxy's): long edge at most
// `size`, encoded.
Result<ProxyJpeg> thumbnail_jpeg(const Image& upright, std::uint32_t size, std::uint8_t quality);
// Thumbnail of an upright sRGB file (normally a proxy): no orientation, no
// colour step.
Status generate_thumbnail(const std::filesystem::path& source, const std::filesystem::path& destination,
                          std::uint32_t size, std::uint8_t quality);

}  // namespace ostrel::imaging
