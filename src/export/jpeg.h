#pragma once
// Every JPEG that leaves the application: encoding (4:4:4, sRGB profile in
// APP2 chunks), the EXIF blocks (minimal, built from the photo's summary,
// or the original's block sanitised in place), copies of original files and
// output file names.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace ostrel {
class PendingOutputs;
}

namespace ostrel::exporting {

// One written file: its path, size read back (0 when unreadable) and pixel
// size (0 x 0 for a copied original).
struct ExportedFile {
  std::string path;
  std::uint64_t size = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// What the export reads of a photo's EXIF summary (photos.exif_json).
struct ExifSummary {
  std::optional<std::string> make, model, software, artist, lens_model;
  std::optional<std::string> date_time_original;  // "YYYY-MM-DDTHH:MM:SS", no zone
  std::optional<double> exposure_time, f_number, focal_length;
  std::optional<std::uint32_t> iso;
};

// The summary from its JSON text; none when the text is not a usable object.
std::optional<ExifSummary> parse_exif_summary(std::string_view json_text);

struct ExportImageMetadata {
  std::optional<ExifSummary> exif;
  std::optional<std::string> copyright;
  std::optional<std::string> original_path;
};

// ---- JPEG segments -------------------------------------------------------------

struct JpegSegment {
  std::uint8_t marker = 0;
  std::string payload;  // without marker and length
};

struct JpegFile {
  std::vector<JpegSegment> segments;  // after SOI, up to the first SOS
  std::string scan;                   // SOS and everything after it
};

Result<JpegFile> parse_jpeg(std::string_view bytes);
Result<std::string> write_jpeg(const JpegFile& file);

// The TIFF block of the first APP1 "Exif\0\0" segment, if any.
std::optional<std::string> exif_block_of(const JpegFile& file);

// ---- encoding --------------------------------------------------------------------

// The standard sRGB ICC profile, built once per process (empty when it
// cannot be made: then no profile is embedded).
const std::string& srgb_icc();

// Adds the profile as APP2 "ICC_PROFILE" chunks right after APP0.
Status add_srgb_profile(JpegFile& file);

// Encodes RGB8 pixels: baseline, 4:4:4 whatever the quality, sRGB profile.
// "JPEG encode failed: {}" / "Profil sRGB : {}".
Result<JpegFile> encode_jpeg_rgb(std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height,
                                 std::uint8_t quality);

// Encodes, adds the minimal EXIF (Orientation 1) and writes the file whole.
// `noted`: the output goes into a folder of the user's, its temporary file
// noted there (see core/pending_outputs.h).
Status save_jpeg(std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height,
                 const std::filesystem::path& path, std::uint8_t quality, PendingOutputs* noted = nullptr);

// ---- EXIF ----------------------------------------------------------------------------

// Replaces every EXIF APP1 segment with one carrying `tiff`, placed after the
// first three remaining segments ("Failed to parse JPEG: {}").
Result<std::string> inject_exif_bytes(std::string_view jpeg, std::string_view tiff);
void inject_exif_block(JpegFile& file, std::string_view tiff);
Result<std::string> inject_exif_orientation(std::string_view jpeg, std::uint16_t orientation);

// The 26-byte little-endian block holding only Orientation.
std::string minimal_exif(std::uint16_t orientation);

struct ExifEntry {
  enum class Kind { Short, Long, Ascii, Rational };
  std::uint16_t tag = 0;
  Kind kind = Kind::Short;
  std::uint32_t value = 0;        // SHORT / LONG, numerator of a RATIONAL
  std::uint32_t denominator = 1;  // RATIONAL
  std::string text;               // ASCII, without its NUL
};

std::string serialize_ifd(std::span<const ExifEntry> entries, std::uint32_t base);
void push_ascii(std::vector<ExifEntry>& entries, std::uint16_t tag, std::string_view text);
std::pair<std::uint32_t, std::uint32_t> exif_rational(double v);
std::string build_full_exif(const ExportImageMetadata* metadata);

// Edits a copied TIFF block in place for an output of width x height: sizes,
// Orientation 1, ColorSpace sRGB, GPS and thumbnail directories wiped.
void sanitize_copied_exif(std::string& block, std::uint32_t width, std::uint32_t height);

// The block an export carries: the original's (sanitised) when metadata with
// a readable JPEG original is given, else build_full_exif.
std::string choose_export_exif(const ExportImageMetadata* metadata, std::uint32_t width, std::uint32_t height);

// ---- originals and names -------------------------------------------------------

// How an output file is written: replacing what is there, or only as a new
// file, taking the next free "name (n).ext" when the name is taken (two
// runners never share a name: the file is linked in place exclusively).
enum class WriteMode { Replace, NewFile };

// Writes a whole file by the mode, into a folder of the user's (its
// temporary file noted: see write_user_file); answers the path written.
Result<std::filesystem::path> write_output(const std::filesystem::path& path, std::string_view bytes, WriteMode mode);

struct CopyOptions {
  bool include_metadata = true;  // false: only the orientation survives
  bool strip_gps = false;        // kept for the recipe; a copy never keeps GPS, whatever this says
  WriteMode write_mode = WriteMode::Replace;
};

// Copies the original to `destination` (folders created); the result holds
// the path actually written.
Result<ExportedFile> copy_original(const std::optional<std::string>& source, const std::filesystem::path& destination,
                                   bool anonymize_requested, const CopyOptions& options = {});

// The file name (no extension) from the template's tokens {{original_name}},
// {{date}}, {{time}}, {{recipe}}, {{counter}} (three digits at least). Names
// and recipe names are made safe for a file name first.
std::string generate_output_filename(std::string_view name, std::string_view template_text,
                                     std::string_view recipe_name, std::uint32_t counter);

}  // namespace ostrel::exporting
