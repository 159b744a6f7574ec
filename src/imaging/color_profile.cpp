// Colour profiles: where a source file's profile is found (JPEG APP2 chunks,
// PNG iCCP, TIFF, WebP ICCP, Adobe RGB declared in EXIF), whether it differs
// from sRGB enough to matter, and the conversion of 8-bit pixels to sRGB with
// Little CMS 2, spread over every processor thread.
#include <lcms2.h>
#include <tiffio.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "imaging/imaging.h"
#include "imaging/internal.h"

namespace ostrel::imaging::color_profile {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "ostrel_lib::ingest::color_profile";
// Most JPEG header bytes walked, 4,194,304. The test comes before a segment's payload is allocated
// or read, and what was gathered up to there is still returned.
constexpr std::uint64_t kHeaderBudget = 4 * 1024 * 1024;

// The last Little CMS error of this thread.
thread_local std::string last_engine_error;

// Called on the thread that made the failing Little CMS call, so the thread-local string keeps
// errors of parallel decodes apart. Only the latest message survives.
void engine_error_handler(cmsContext, cmsUInt32Number, const char* text) {
  last_engine_error = text ? text : "erreur inconnue";
}

void install_error_handler() {
  // The handler is global to the process, so it is set once however many threads arrive. It has to
  // be in place before the first call whose error text is wanted.
  static std::once_flag once;
  std::call_once(once, [] { cmsSetLogErrorHandler(&engine_error_handler); });
}

// Reading clears the message, so a later failure that reports nothing gets the generic text
// instead of a stale reason.
std::string take_engine_error() {
  std::string e = last_engine_error.empty() ? std::string("erreur inconnue du moteur de couleurs") : last_engine_error;
  last_engine_error.clear();
  return e;
}

// Lets unique_ptr own a Little CMS handle, a plain void pointer that delete must not touch.
struct ProfileCloser {
  void operator()(void* p) const {
    if (p) cmsCloseProfile(static_cast<cmsHPROFILE>(p));
  }
};
using ProfilePtr = std::unique_ptr<void, ProfileCloser>;

// Built on first use, with concurrent first calls serialised by the language, and kept until the
// process ends. Callers borrow the handle and must not close it.
const ProfilePtr& builtin_srgb() {
  static const ProfilePtr p(cmsCreate_sRGBProfile());
  return p;
}

// Stands in for the ICC data of files that declare Adobe RGB through EXIF alone. The caller owns
// the returned handle, which is null when creation fails.
cmsHPROFILE create_adobe_rgb() {
  const cmsCIExyY d65{0.3127, 0.3290, 1.0};
  const cmsCIExyYTRIPLE primaries{{0.6400, 0.3300, 1.0}, {0.2100, 0.7100, 1.0}, {0.1500, 0.0600, 1.0}};
  // 563/256 is 2.19921875, not a rounded 2.2. One curve serves all three channels and is freed
  // once, which works because the profile holds its own copies.
  cmsToneCurve* gamma = cmsBuildGamma(nullptr, 563.0 / 256.0);
  cmsToneCurve* curves[3] = {gamma, gamma, gamma};
  cmsHPROFILE p = cmsCreateRGBProfile(&d65, &primaries, curves);
  cmsFreeToneCurve(gamma);
  if (p) {
    cmsMLU* desc = cmsMLUalloc(nullptr, 1);
    cmsMLUsetASCII(desc, "en", "US", "Adobe RGB (1998)");
    cmsWriteTag(p, cmsSigProfileDescriptionTag, desc);
    cmsMLUfree(desc);
  }
  return p;
}

// Streams JPEG segments from any byte reader.
template <class Reader>
JpegHeader scan_jpeg_header(Reader& read) {
  // Reader must return true only when all n requested bytes were delivered. A failed read, a bad
  // marker or a spent budget ends the walk without discarding it: EXIF and ICC pieces found so far
  // still reach the caller. A missing start marker gives an empty header.
  JpegHeader out;
  std::uint8_t soi[2];
  if (!read(soi, 2) || soi[0] != 0xFF || soi[1] != 0xD8) return out;
  std::uint64_t total = 2;
  std::vector<IccChunk> chunks;
  std::vector<std::uint8_t> payload;
  for (;;) {
    std::uint8_t b;
    if (!read(&b, 1) || b != 0xFF) break;
    std::uint8_t marker;
    // Any number of 0xFF fill bytes may precede a marker; the first other byte is its code.
    do {
      if (!read(&marker, 1)) goto done;
    } while (marker == 0xFF);
    if (marker == 0xD9 || marker == 0xDA) break;
    // These markers stand alone without a length field; reading one would swallow bytes of the
    // next marker.
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;
    std::uint8_t len_bytes[2];
    if (!read(len_bytes, 2)) break;
    const std::uint32_t len = std::uint32_t(len_bytes[0]) << 8 | len_bytes[1];
    // The stored length counts its own two bytes, so a value below 2 would wrap len - 2 to a huge
    // size. A length of 16 means 14 payload bytes.
    if (len < 2) break;
    total += len + 2;
    if (total > kHeaderBudget) break;
    payload.resize(len - 2);
    if (!read(payload.data(), payload.size())) break;
    // len >= 8 guarantees that the six signature bytes exist before they are compared. The first
    // EXIF block wins, and its signature is stripped because EXIF offsets count from the byte
    // after it.
    if (marker == 0xE1 && len >= 8 && !out.exif && std::memcmp(payload.data(), "Exif\0\0", 6) == 0) {
      out.exif.emplace(payload.begin() + 6, payload.end());
    } else if (marker == 0xE2 && len >= 14 && std::memcmp(payload.data(), "ICC_PROFILE\0", 12) == 0 && len >= 17) {
      // The payload holds 12 signature bytes, a sequence number, a chunk total and then profile
      // data. With the 2 length bytes, len >= 17 ensures at least one data byte after that 14-byte
      // prefix.
      chunks.push_back(IccChunk{payload[12], std::vector<std::uint8_t>(payload.begin() + 14, payload.end())});
    }
  }
done:
  out.icc = assemble_icc(std::move(chunks));
  return out;
}

// ICC of a PNG: the zlib-compressed iCCP chunk.
std::optional<std::vector<std::uint8_t>> png_icc(std::FILE* f) {
  std::uint8_t sig[8];
  if (std::fread(sig, 1, 8, f) != 8 || std::memcmp(sig, "\x89PNG\r\n\x1a\n", 8) != 0) return std::nullopt;
  for (;;) {
    std::uint8_t head[8];
    if (std::fread(head, 1, 8, f) != 8) return std::nullopt;
    const std::uint32_t len = std::uint32_t(head[0]) << 24 | std::uint32_t(head[1]) << 16 |
                              std::uint32_t(head[2]) << 8 | head[3];
    const std::string_view type(reinterpret_cast<const char*>(head + 4), 4);
    if (type == "IDAT" || type == "IEND") return std::nullopt;
    if (type != "iCCP") {
      // The 4 extra bytes are the CRC, which follows the chunk data and is not counted in its
      // length.
      if (std::fseek(f, static_cast<long>(len) + 4, SEEK_CUR) != 0) return std::nullopt;
      continue;
    }
    if (len > (64u << 20)) return std::nullopt;
    std::vector<std::uint8_t> data(len);
    if (std::fread(data.data(), 1, len, f) != len) return std::nullopt;
    auto nul = std::find(data.begin(), data.end(), 0);
    if (nul == data.end() || std::distance(nul, data.end()) < 2 || *(nul + 1) != 0) return std::nullopt;
    const std::uint8_t* z = &*(nul + 2);
    const std::size_t zlen = static_cast<std::size_t>(data.end() - (nul + 2));
    std::vector<std::uint8_t> out;
    z_stream s{};
    if (inflateInit(&s) != Z_OK) return std::nullopt;
    s.next_in = const_cast<Bytef*>(z);
    s.avail_in = static_cast<uInt>(zlen);
    std::uint8_t buf[16384];
    int rc = Z_OK;
    // The inflated size is not known ahead, so output is drained 16 KiB at a time. Input that ends
    // early makes inflate return an error, which leaves the loop and fails the Z_STREAM_END check,
    // so a partial profile is not returned. The size test bounds what a small stream can expand
    // to.
    while (rc == Z_OK) {
      s.next_out = buf;
      s.avail_out = sizeof buf;
      rc = inflate(&s, Z_NO_FLUSH);
      out.insert(out.end(), buf, buf + (sizeof buf - s.avail_out));
      if (out.size() > (64u << 20)) rc = Z_DATA_ERROR;
    }
    inflateEnd(&s);
    if (rc != Z_STREAM_END || out.empty()) return std::nullopt;
    return out;
  }
}

std::optional<std::vector<std::uint8_t>> webp_icc(std::FILE* f) {
  std::uint8_t head[12];
  if (std::fread(head, 1, 12, f) != 12 || std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WEBP", 4) != 0)
    return std::nullopt;
  // The cap ends the walk on a file made of countless tiny chunks.
  for (int guard = 0; guard < 100000; ++guard) {
    std::uint8_t ch[8];
    if (std::fread(ch, 1, 8, f) != 8) return std::nullopt;
    // RIFF lengths are little-endian, unlike those of PNG.
    const std::uint32_t len = std::uint32_t(ch[4]) | std::uint32_t(ch[5]) << 8 | std::uint32_t(ch[6]) << 16 |
                              std::uint32_t(ch[7]) << 24;
    if (std::memcmp(ch, "ICCP", 4) == 0) {
      if (len > (64u << 20) || len == 0) return std::nullopt;
      std::vector<std::uint8_t> data(len);
      if (std::fread(data.data(), 1, len, f) != len) return std::nullopt;
      return data;
    }
    // The ICCP chunk precedes the image data in WebP, so reaching the bitstream means there is no
    // profile.
    if (std::memcmp(ch, "VP8 ", 4) == 0 || std::memcmp(ch, "VP8L", 4) == 0) return std::nullopt;
    if (std::fseek(f, static_cast<long>(len + (len & 1)), SEEK_CUR) != 0) return std::nullopt;
  }
  return std::nullopt;
}

void quiet_tiff(const char*, const char*, va_list) {}

std::optional<std::vector<std::uint8_t>> tiff_icc(const fs::path& path) {
  static std::once_flag once;
  // libtiff's handlers are process-wide, so they are replaced once, before the first open that
  // could print something.
  std::call_once(once, [] {
    TIFFSetWarningHandler(&quiet_tiff);
    TIFFSetErrorHandler(&quiet_tiff);
  });
  TIFF* t = TIFFOpen(path.c_str(), "r");
  if (!t) return std::nullopt;
  std::uint32_t len = 0;
  void* data = nullptr;
  std::optional<std::vector<std::uint8_t>> out;
  // The pointer handed back belongs to the open TIFF, so the bytes are copied before TIFFClose
  // releases them.
  if (TIFFGetField(t, TIFFTAG_ICCPROFILE, &len, &data) && data && len > 0) {
    auto* b = static_cast<const std::uint8_t*>(data);
    out.emplace(b, b + len);
  }
  TIFFClose(t);
  return out;
}

// Tone curve evaluator, or nothing.
std::optional<std::function<double(double)>> evaluate_trc(const cmsToneCurve* curve) {
  // Turns a Little CMS curve into a callable on 0 to 1. The parameters or table are captured by
  // copy, so the result does not depend on the curve staying alive. Parametric types outside 1 to
  // 5 yield nothing, which srgb_like counts as a mismatch.
  if (!curve) return std::nullopt;
  const cmsInt32Number type = cmsGetToneCurveParametricType(curve);
  if (type != 0) {
    const cmsFloat64Number* p = cmsGetToneCurveParams(curve);
    if (!p) return std::nullopt;
    const double g = p[0];
    switch (type) {
      case 1:
        return [g](double x) { return std::pow(x, g); };
      case 2: {
        const double a = p[1], b = p[2];
        // With a positive a, the base is negative below -b / a, and a fractional power of it would
        // be NaN; the curve is flat there instead.
        return [=](double x) { return x >= -b / a ? std::pow(a * x + b, g) : 0.0; };
      }
      case 3: {
        const double a = p[1], b = p[2], c = p[3];
        return [=](double x) { return x >= -b / a ? std::pow(a * x + b, g) + c : c; };
      }
      case 4: {
        const double a = p[1], b = p[2], c = p[3], d = p[4];
        return [=](double x) { return x >= d ? std::pow(a * x + b, g) : c * x; };
      }
      case 5: {
        const double a = p[1], b = p[2], c = p[3], d = p[4], e = p[5], f = p[6];
        return [=](double x) { return x >= d ? std::pow(a * x + b, g) + e : c * x + f; };
      }
      default:
        return std::nullopt;
    }
  }
  const cmsUInt32Number n = cmsGetToneCurveEstimatedTableEntries(curve);
  const cmsUInt16Number* table = cmsGetToneCurveEstimatedTable(curve);
  if (n == 0 || !table) return [](double x) { return x; };
  if (n == 1) {
    // A single entry is taken as a gamma in steps of 1/256: 563 gives about 2.199.
    const double g = table[0] / 256.0;
    return [g](double x) { return std::pow(x, g); };
  }
  std::vector<double> t(table, table + n);
  return [t = std::move(t)](double x) {
    // Linear interpolation between 16-bit entries. With 3 entries, x = 0.75 gives pos 1.5, so i =
    // 1 and u = 0.5. The limit size - 2 keeps t[i + 1] in range at x = 1, where i = 1 and u = 1
    // select the last entry.
    const double pos = std::clamp(x, 0.0, 1.0) * static_cast<double>(t.size() - 1);
    const std::size_t i = std::min(static_cast<std::size_t>(pos), t.size() - 2);
    const double u = pos - static_cast<double>(i);
    return ((1 - u) * t[i] + u * t[i + 1]) / 65535.0;
  };
}

double srgb_decode(double x) { return x <= 0.04045 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4); }

// Compares what the profile does, not its name: primaries first, then tone curves. A profile
// lacking one of these tags, such as one built purely on lookup tables, counts as different. The
// tag pointers belong to the profiles and must not be freed.
bool srgb_like(cmsHPROFILE p) {
  cmsHPROFILE ref = builtin_srgb().get();
  const cmsTagSignature colorants[3] = {cmsSigRedColorantTag, cmsSigGreenColorantTag, cmsSigBlueColorantTag};
  for (auto tag : colorants) {
    auto* a = static_cast<const cmsCIEXYZ*>(cmsReadTag(p, tag));
    auto* b = static_cast<const cmsCIEXYZ*>(cmsReadTag(ref, tag));
    if (!a || !b) return false;
    // The tolerance applies to each XYZ component: 0.4361 against 0.4385 passes with a difference
    // of 0.0024, while 0.4400 fails with 0.0039.
    if (std::abs(a->X - b->X) >= 0.0035 || std::abs(a->Y - b->Y) >= 0.0035 || std::abs(a->Z - b->Z) >= 0.0035)
      return false;
  }
  const cmsTagSignature trcs[3] = {cmsSigRedTRCTag, cmsSigGreenTRCTag, cmsSigBlueTRCTag};
  for (auto tag : trcs) {
    auto f = evaluate_trc(static_cast<const cmsToneCurve*>(cmsReadTag(p, tag)));
    if (!f) return false;
    for (double x : {0.05, 0.2, 0.5, 0.8}) {
      // Written as a negated "less than" so that a NaN from the curve is rejected too.
      if (!(std::abs((*f)(x) - srgb_decode(x)) < 0.01)) return false;
    }
  }
  return true;
}

}  // namespace

// Takes ownership of the handle. Null is accepted and means that there is no profile.
SourceProfile::SourceProfile(void* handle) : handle_(handle) {}
SourceProfile::SourceProfile(SourceProfile&& o) noexcept : handle_(std::exchange(o.handle_, nullptr)) {}
SourceProfile& SourceProfile::operator=(SourceProfile&& o) noexcept {
  // The old handle moves to the source object, whose destructor closes it later.
  std::swap(handle_, o.handle_);
  return *this;
}
SourceProfile::~SourceProfile() {
  if (handle_) cmsCloseProfile(static_cast<cmsHPROFILE>(handle_));
}

JpegHeader read_jpeg_header(std::span<const std::uint8_t> bytes) {
  std::size_t at = 0;
  auto read = [&](std::uint8_t* into, std::size_t n) {
    // at never passes bytes.size(), so the subtraction cannot wrap, whereas a test on at + n could
    // overflow.
    if (n > bytes.size() - at) return false;
    std::memcpy(into, bytes.data() + at, n);
    at += n;
    return true;
  };
  return scan_jpeg_header(read);
}

JpegHeader read_jpeg_header_file(const fs::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return {};
  char buffer[8192];
  // stdio works in this stack buffer until fclose, so the stream must be closed before the
  // function returns.
  std::setvbuf(f, buffer, _IOFBF, sizeof buffer);
  auto read = [f](std::uint8_t* into, std::size_t n) { return std::fread(into, 1, n, f) == n; };
  JpegHeader h = scan_jpeg_header(read);
  std::fclose(f);
  return h;
}

std::optional<std::vector<std::uint8_t>> assemble_icc(std::vector<IccChunk> chunks) {
  // Absence must stay distinct from an empty vector, because detect and jpeg_has_icc test only
  // whether a value is present.
  if (chunks.empty()) return std::nullopt;
  // Segments may be stored out of order: sequences 2, 1, 3 are joined as 1, 2, 3. Equal numbers
  // keep their file order.
  std::stable_sort(chunks.begin(), chunks.end(),
                   [](const IccChunk& a, const IccChunk& b) { return a.sequence < b.sequence; });
  std::vector<std::uint8_t> out;
  for (const auto& c : chunks) out.insert(out.end(), c.data.begin(), c.data.end());
  return out;
}

bool exif_says_adobe_rgb(std::span<const std::uint8_t> d) {
  // Expects the TIFF structure that follows the EXIF signature. The walk goes from the first IFD
  // to the Exif IFD and on to the interoperability IFD. True needs both a colour space of 0xFFFF
  // and the index R03, since an uncalibrated colour space alone does not identify Adobe RGB.
  if (d.size() < 2) return false;
  bool little;
  if (d[0] == 'I' && d[1] == 'I') little = true;
  else if (d[0] == 'M' && d[1] == 'M') little = false;
  else return false;
  if (d.size() < 8) return false;
  auto u16 = [&](std::size_t at) -> std::uint16_t {
    // The bytes 01 A0 read as 0xA001 in little-endian order and as 0x01A0 in big-endian. Bounds
    // are the caller's duty.
    return little ? std::uint16_t(d[at] | d[at + 1] << 8) : std::uint16_t(d[at] << 8 | d[at + 1]);
  };
  auto u32 = [&](std::size_t at) -> std::uint32_t {
    return little ? std::uint32_t(d[at]) | std::uint32_t(d[at + 1]) << 8 | std::uint32_t(d[at + 2]) << 16 |
                        std::uint32_t(d[at + 3]) << 24
                  : std::uint32_t(d[at]) << 24 | std::uint32_t(d[at + 1]) << 16 | std::uint32_t(d[at + 2]) << 8 |
                        std::uint32_t(d[at + 3]);
  };
  // Entry offset of `tag` in the IFD at `ifd`; 0 when absent, nothing when the IFD is unusable.
  auto find = [&](std::uint64_t ifd, std::uint16_t tag) -> std::optional<std::size_t> {
    if (ifd + 2 > d.size()) return std::nullopt;
    const std::uint16_t count = u16(static_cast<std::size_t>(ifd));
    if (count == 0) return std::nullopt;
    for (std::uint32_t i = 0; i < std::min<std::uint32_t>(count, 1000); ++i) {
      const std::uint64_t e = ifd + 2 + std::uint64_t{i} * 12;
      // An entry takes 12 bytes and must fit whole, so callers can read its value at offset 8
      // without another bounds check. A truncated table is searched as far as it goes.
      if (e + 12 > d.size()) break;
      if (u16(static_cast<std::size_t>(e)) == tag) return static_cast<std::size_t>(e);
    }
    // Zero can stand for "absent" because a real entry starts at least 2 bytes into the data.
    return std::size_t{0};
  };
  auto exif_ptr = find(u32(4), 0x8769);
  if (!exif_ptr || *exif_ptr == 0) return false;
  const std::uint32_t exif_ifd = u32(*exif_ptr + 8);
  auto cs = find(exif_ifd, 0xA001);
  if (!cs) return false;
  const bool uncalibrated = *cs != 0 && u16(*cs + 8) == 0xFFFF;
  auto interop_ptr = find(exif_ifd, 0xA005);
  if (!interop_ptr || *interop_ptr == 0) return false;
  auto index = find(u32(*interop_ptr + 8), 0x0001);
  if (!index || *index == 0) return false;
  if (*index + 11 > d.size()) return false;
  const bool r03 = d[*index + 8] == 'R' && d[*index + 9] == '0' && d[*index + 10] == '3';
  return uncalibrated && r03;
}

DetectedProfile detect(const fs::path& path) {
  DetectedProfile out;
  const auto ext = lower_extension(path);
  if (!ext) return out;
  if (*ext == "jpg" || *ext == "jpeg") {
    JpegHeader h = read_jpeg_header_file(path);
    // An embedded profile wins over the EXIF declaration, which is consulted only for files named
    // .jpg or .jpeg.
    if (h.icc) {
      out.kind = DetectedProfile::Kind::EmbeddedIcc;
      out.icc = std::move(*h.icc);
    } else if (h.exif && exif_says_adobe_rgb(*h.exif)) {
      out.kind = DetectedProfile::Kind::AdobeRgbExif;
    }
    return out;
  }
  if (*ext != "png" && *ext != "tif" && *ext != "tiff" && *ext != "webp") return out;
  // The codecs guess the format from the content.
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return out;
  std::uint8_t magic[12] = {};
  const std::size_t got = std::fread(magic, 1, sizeof magic, f);
  // png_icc and webp_icc read the signature again themselves, so they need the file back at its
  // start.
  std::rewind(f);
  std::optional<std::vector<std::uint8_t>> icc;
  if (got >= 8 && std::memcmp(magic, "\x89PNG\r\n\x1a\n", 8) == 0) icc = png_icc(f);
  else if (got >= 12 && std::memcmp(magic, "RIFF", 4) == 0 && std::memcmp(magic + 8, "WEBP", 4) == 0) icc = webp_icc(f);
  std::fclose(f);
  if (got >= 4 && ((magic[0] == 'I' && magic[1] == 'I') || (magic[0] == 'M' && magic[1] == 'M'))) icc = tiff_icc(path);
  // JPEG content under another extension gives its ICC profile only; its EXIF block is not
  // consulted.
  if (got >= 2 && magic[0] == 0xFF && magic[1] == 0xD8) icc = read_jpeg_header_file(path).icc;
  if (icc && !icc->empty()) {
    out.kind = DetectedProfile::Kind::EmbeddedIcc;
    out.icc = std::move(*icc);
  }
  return out;
}

// Gives a profile only when converting is worthwhile. No profile, unreadable data, a colour space
// other than RGB and a near match to sRGB all return nothing, which to_srgb takes as "leave the
// pixels alone".
std::optional<SourceProfile> source_profile(const DetectedProfile& detected) {
  install_error_handler();
  cmsHPROFILE p = nullptr;
  switch (detected.kind) {
    case DetectedProfile::Kind::NoProfile:
      return std::nullopt;
    case DetectedProfile::Kind::AdobeRgbExif:
      p = create_adobe_rgb();
      if (!p) return std::nullopt;
      break;
    case DetectedProfile::Kind::EmbeddedIcc:
      p = cmsOpenProfileFromMem(detected.icc.data(), static_cast<cmsUInt32Number>(detected.icc.size()));
      if (!p) {
        log::warn(kTarget, "[Couleurs] profil ICC illisible, pixels gardés tels quels : {}", take_engine_error());
        return std::nullopt;
      }
      break;
  }
  // Ownership is taken before the two checks so that their early returns close the handle.
  SourceProfile profile(p);
  if (cmsGetColorSpace(p) != cmsSigRgbData) return std::nullopt;
  if (srgb_like(p)) return std::nullopt;
  return profile;
}

bool is_srgb_like(const SourceProfile& profile) {
  return profile.handle() && srgb_like(static_cast<cmsHPROFILE>(profile.handle()));
}

bool is_srgb_like_icc(std::span<const std::uint8_t> icc) {
  install_error_handler();
  // Unreadable bytes give a null handle, which is_srgb_like answers with false.
  SourceProfile p(cmsOpenProfileFromMem(icc.data(), static_cast<cmsUInt32Number>(icc.size())));
  return is_srgb_like(p);
}

bool to_srgb(std::span<std::uint8_t> pixels, unsigned channels, const DetectedProfile& detected) {
  auto source = source_profile(detected);
  if (!source) return false;
  if (channels != 3 && channels != 4) return false;
  const cmsUInt32Number format = channels == 4 ? TYPE_RGBA_8 : TYPE_RGB_8;
  // Input and output share one layout. With four channels the last is an extra that the transform
  // does not write; as results go over the original pixels, alpha keeps its value.
  cmsHTRANSFORM transform = cmsCreateTransform(static_cast<cmsHPROFILE>(source->handle()), format,
                                               builtin_srgb().get(), format, INTENT_PERCEPTUAL, 0);
  if (!transform) {
    log::warn(kTarget, "[Couleurs] conversion vers sRGB impossible, pixels gardés tels quels : {}", take_engine_error());
    return false;
  }
  const auto start = std::chrono::steady_clock::now();
  // Largest run of whole pixels within 1 MiB: 1,048,575 bytes for 3 channels, 1,048,576 for 4.
  const std::size_t chunk = channels * std::max<std::size_t>(1, 1048576 / channels);
  // hardware_concurrency may return 0, which would divide by zero below.
  const std::size_t threads = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t len = pixels.size();
  // An equal share per thread, rounded up to whole pixels so that no pixel is split between
  // workers. For 30 bytes, 3 channels and 8 threads the share is 4 bytes, rounded to 6, which
  // starts 5 workers.
  std::size_t block = channels * ((((len + threads - 1) / threads) + channels - 1) / channels);
  block = std::max<std::size_t>(block, channels);
  std::atomic<bool> interrupted{false};
  {
    // The inner scope matters: leaving it joins the workers, and they all use the transform that
    // is deleted right after. Their parts do not overlap, so no lock is needed.
    std::vector<std::jthread> workers;
    for (std::size_t at = 0; at < len; at += block) {
      std::span<std::uint8_t> part = pixels.subspan(at, std::min(block, len - at));
      workers.emplace_back([part, chunk, channels, transform] {
        // Each chunk is copied out first, so the transform reads from one buffer and writes to
        // another. The scratch is no larger than the worker's own part.
        std::vector<std::uint8_t> scratch(std::min(chunk, part.size()));
        for (std::size_t off = 0; off < part.size(); off += chunk) {
          const std::size_t n = std::min(chunk, part.size() - off);
          std::memcpy(scratch.data(), part.data() + off, n);
          cmsDoTransform(transform, scratch.data(), part.data() + off, static_cast<cmsUInt32Number>(n / channels));
        }
      });
    }
  }
  cmsDeleteTransform(transform);
  if (interrupted.load()) {
    log::warn(kTarget, "[Couleurs] conversion vers sRGB interrompue");
    return false;
  }
  const char* source_name =
      detected.kind == DetectedProfile::Kind::AdobeRgbExif ? "Adobe RGB (EXIF)" : "profil intégré";
  log::info(kTarget, "[Couleurs] {} → sRGB : {} Mpx en {}", source_name, (len / channels) / 1000000,
            format_elapsed(std::chrono::steady_clock::now() - start));
  return true;
}

bool jpeg_has_icc(const fs::path& path) { return read_jpeg_header_file(path).icc.has_value(); }

const std::vector<std::uint8_t>& srgb_icc() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> out;
    cmsUInt32Number size = 0;
    cmsHPROFILE p = builtin_srgb().get();
    // The call with a null buffer only asks for the size. A failure leaves the vector empty, and
    // that result is kept for the rest of the process.
    if (p && cmsSaveProfileToMem(p, nullptr, &size) && size > 0) {
      out.resize(size);
      if (!cmsSaveProfileToMem(p, out.data(), &size)) out.clear();
    }
    return out;
  }();
  return bytes;
}

}  // namespace ostrel::imaging::color_profile
