// Operations of the imaging area that are not built yet: they answer
// "non implémenté" (or nothing) so that callers can be written against them.
#include "imaging/imaging.h"

namespace ostrel::imaging {

namespace {
// Text carried by the error results of this file, whether built with fail(), SidecarError or
// HeifError. Functions returning an optional, a bool or a plain value have no room for it and
// answer with an empty or neutral value instead.
constexpr const char* kNotDone = "non implémenté";
}


// The path is not opened, so a file that does not exist and one full of tags give the same empty
// optional.
std::optional<ExifData> extract_exif_data(const std::filesystem::path&) { return std::nullopt; }
std::optional<ExifData> extract_exif_from_standard(const std::filesystem::path&) { return std::nullopt; }
std::optional<ExifData> exif_from_tiff_bytes(std::span<const std::uint8_t>, std::string_view) { return std::nullopt; }
// The result is an empty string, not "{}", so a JSON parser would refuse it.
std::string exif_to_json(const ExifData&) { return {}; }
Result<ExifData> exif_from_json(std::string_view) { return fail(kNotDone); }
std::optional<std::uint32_t> light_source_kelvin(std::uint32_t) { return std::nullopt; }
std::optional<std::uint32_t> kelvin_from_wb_coeffs(const std::array<std::optional<float>, 4>&) { return std::nullopt; }

namespace raw_sidecar {
// The prefix is added here, so message must be stored without it. SidecarError{kNotDone} shows as
// "raw-decoder sidecar: non implémenté".
std::string SidecarError::display() const { return "raw-decoder sidecar: " + message; }
// The argument is ignored, so an error already held in it is replaced by kNotDone rather than
// passed on.
Location locate_from_executable(const Result<std::filesystem::path>&) { return std::unexpected(kNotDone); }
const Location& sidecar_path() {
  // Built once, on the first call, and kept until the program ends; callers may therefore hold on
  // to the returned reference.
  static const Location none = std::unexpected(std::string(kNotDone));
  return none;
}
// The implicit conversion from seconds to milliseconds is exact: 30 becomes 30000ms. Zero stays
// 0ms, with no default put in its place.
std::chrono::milliseconds effective_timeout(std::uint64_t s) { return std::chrono::seconds(s); }
std::string format_timeout(std::chrono::milliseconds) { return {}; }
// No process is started and the time limit is not looked at, so the call returns at once.
SidecarResult<RunOutput> run_sidecar(const std::vector<std::string>&, std::uint64_t) {
  return std::unexpected(SidecarError{kNotDone});
}
SidecarResult<SidecarDimensions> dimensions(const std::filesystem::path&) { return std::unexpected(SidecarError{kNotDone}); }
SidecarResult<SidecarExif> exif(const std::filesystem::path&) { return std::unexpected(SidecarError{kNotDone}); }
SidecarResult<Image> decode(const std::filesystem::path&) { return std::unexpected(SidecarError{kNotDone}); }
// The location is not examined: one that holds an error still gives kNotDone, not its own text.
SidecarResult<RunOutput> run_sidecar_at(const Location&, const std::vector<std::string>&, std::uint64_t) {
  return std::unexpected(SidecarError{kNotDone});
}
SidecarResult<SidecarDimensions> dimensions_at(const Location&, const std::filesystem::path&) {
  return std::unexpected(SidecarError{kNotDone});
}
SidecarResult<SidecarExif> exif_at(const Location&, const std::filesystem::path&) {
  return std::unexpected(SidecarError{kNotDone});
}
SidecarResult<Image> decode_at(const Location&, const std::filesystem::path&) {
  return std::unexpected(SidecarError{kNotDone});
}
// Plain Result, unlike the SidecarResult functions around it: the error is the bare text, without
// the prefix SidecarError::display adds.
Result<SidecarDimensions> parse_dimensions(std::string_view) { return fail(kNotDone); }
Result<SidecarExif> parse_exif(std::string_view) { return fail(kNotDone); }
SidecarResult<Image> read_blob(const std::filesystem::path&) { return std::unexpected(SidecarError{kNotDone}); }
}  // namespace raw_sidecar

namespace heif_decode {
// A view of a string literal, which lives as long as the program, so copies of the view stay
// valid.
const std::string_view kCodecMissingText = "non implémenté";
// For CodecMissing the text field is ignored in favour of the fixed message; other kinds show the
// text they were built with.
std::string HeifError::display() const { return kind == Kind::CodecMissing ? std::string(kCodecMissingText) : text; }
HeifResult<std::pair<std::uint32_t, std::uint32_t>> heif_dimensions(const std::filesystem::path&) {
  // Failed rather than CodecMissing, so display() returns the text given here.
  return std::unexpected(HeifError{HeifError::Kind::Failed, kNotDone});
}
HeifResult<Image> decode_heif_rgba(const std::filesystem::path&) {
  return std::unexpected(HeifError{HeifError::Kind::Failed, kNotDone});
}
HeifResult<Image> decode_heif_rgb(const std::filesystem::path&) {
  return std::unexpected(HeifError{HeifError::Kind::Failed, kNotDone});
}
std::optional<std::vector<std::uint8_t>> heif_exif_block(const std::filesystem::path&) { return std::nullopt; }
}  // namespace heif_decode

namespace color_profile {
SourceProfile::SourceProfile(void* handle) : handle_(handle) {}
// The source is left with a null handle, so two objects do not hold the same one after a move.
SourceProfile::SourceProfile(SourceProfile&& o) noexcept : handle_(std::exchange(o.handle_, nullptr)) {}
// Swapping hands the old handle to o instead of dropping it, and makes a move onto itself leave
// the handle unchanged.
SourceProfile& SourceProfile::operator=(SourceProfile&& o) noexcept {
  std::swap(handle_, o.handle_);
  return *this;
}
SourceProfile::~SourceProfile() = default;
DetectedProfile detect(const std::filesystem::path&) { return {}; }
// streamed_proxy takes an empty answer to mean that no colour conversion is needed.
std::optional<SourceProfile> source_profile(const DetectedProfile&) { return std::nullopt; }
// False with the pixels untouched. proxy_pixels_of ignores the result and carries on with the
// pixels as they are.
bool to_srgb(std::span<std::uint8_t>, unsigned, const DetectedProfile&) { return false; }
bool jpeg_has_icc(const std::filesystem::path&) { return false; }
const std::vector<std::uint8_t>& srgb_icc() {
  static const std::vector<std::uint8_t> none;
  return none;
}
JpegHeader read_jpeg_header(std::span<const std::uint8_t>) { return {}; }
JpegHeader read_jpeg_header_file(const std::filesystem::path&) { return {}; }
std::optional<std::vector<std::uint8_t>> assemble_icc(std::vector<IccChunk>) { return std::nullopt; }
bool exif_says_adobe_rgb(std::span<const std::uint8_t>) { return false; }
bool is_srgb_like(const SourceProfile&) { return false; }
bool is_srgb_like_icc(std::span<const std::uint8_t>) { return false; }
}  // namespace color_profile

void apply_preset_to_rgb(std::span<std::uint8_t>, std::uint32_t, std::uint32_t, const RawDevelopPreset&) {}
// True whatever points the curves hold, so needs_adjusting does not count curves as a change.
bool ImageCurves::is_identity() const { return true; }
void cpu_develop(std::span<std::uint8_t>, std::uint32_t, std::uint32_t, const ImageAdjustments&) {}
// The braces zero the array: all 256 entries are 0, which is not the identity table.
std::array<std::uint8_t, 256> generate_curve_lut(std::span<const CurvePoint>) { return {}; }
// Returns a copy of the plane with the same length; the input is left alone and the result owns
// its memory.
std::vector<float> box_filter(std::span<const float> plane, std::uint32_t, std::uint32_t, std::uint32_t) {
  return std::vector<float>(plane.begin(), plane.end());
}

Result<Image> decode_source_rgb(const std::filesystem::path&, const RawDevelopPreset*, bool) { return fail(kNotDone); }
Result<Image> decode_jpeg_fast(const std::filesystem::path&) { return fail(kNotDone); }
Result<Image> decode_original_to_rgba8_colors(const std::filesystem::path&, std::int32_t, const RawDevelopPreset*,
                                              bool) {
  return fail(kNotDone);
}
Result<std::pair<std::uint32_t, std::uint32_t>> get_image_dimensions(const std::filesystem::path&) {
  return fail(kNotDone);
}

// The limit has no effect: 6000x4000 comes back as 6000x4000, and shrink_floor would then ask for
// 12000x8000.
std::pair<std::uint32_t, std::uint32_t> target_size(std::uint32_t w, std::uint32_t h, std::uint32_t) { return {w, h}; }
Result<Pixels> fast_resize_raw(std::span<const std::uint8_t>, std::uint32_t, std::uint32_t, std::uint32_t,
                               std::uint32_t, ResizeFilter) {
  return fail(kNotDone);
}
Result<std::string> encode_jpeg_raw(std::span<const std::uint8_t>, std::uint32_t, std::uint32_t, std::uint8_t) {
  return fail(kNotDone);
}
Result<ProxyJpeg> generate_proxy_jpeg(const std::filesystem::path&, std::uint32_t, std::uint8_t, std::int32_t,
                                      const RawDevelopPreset*) {
  return fail(kNotDone);
}
// Fails before touching the destination, so a file already there is kept.
Status generate_proxy(const std::filesystem::path&, const std::filesystem::path&, std::uint32_t, std::uint8_t,
                      std::int32_t, const RawDevelopPreset*) {
  return fail(kNotDone);
}
Status generate_thumbnail(const std::filesystem::path&, const std::filesystem::path&, std::uint32_t, std::uint8_t) {
  return fail(kNotDone);
}

}  // namespace ostrel::imaging
