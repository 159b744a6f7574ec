/*
 * Copies photos to the clipboard, as originals or as developed images. A command first turns photo
 * ids into jobs under the catalog lock, then runs them on the blocking pool with the lock
 * released. One photo goes out as PNG and TIFF data plus a file; a request for several goes out as
 * a list of files. Developed JPEGs are written to a clipboard cache folder that is emptied for new
 * copies, so the pool work is serialised by one mutex. The clipboard itself is reached through the
 * writer callbacks in the context.
 */
#include "boards/clipboard.h"

#include <png.h>
#include <tiffio.h>
#include <utf8proc.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <limits>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "boards/board.h"
#include "boards/sources.h"
#include "catalog/catalog_manager.h"
#include "catalog/catalog_state.h"
#include "catalog/database.h"
#include "core/disk_full.h"
#include "core/log.h"
#include "core/text.h"
#include "export/jpeg.h"
#include "export/job.h"
#include "export/text_util.h"
#include "imaging/imaging.h"
#include "render/resample.h"

namespace ostrel::boards {
namespace fs = std::filesystem;

// The match is exact and case-sensitive: "Original" is refused as an unknown mode.
Result<CopyMode> parse_copy_mode(std::string_view mode) {
  if (mode == "original") return CopyMode::Original;
  if (mode == "processed") return CopyMode::Processed;
  return fail(fmt::format("Mode de copie inconnu : {}", mode));
}

// Gathers what a job needs while the caller holds the catalog, without decoding or rendering. The
// returned job owns its paths and adjustments, so it can run after the lock is gone.
Result<Job> prepare_job(catalog::CatalogManager& catalog, std::string_view photo_id, CopyMode mode,
                        bool allow_original) {
  catalog::Database& db = catalog.db();
  struct Row {
    std::optional<std::string> proxy, raw;
    std::string name;
    std::int64_t orientation = 1;
  };
  auto read = [&]() -> Result<Row> {
    OSTREL_TRY(auto stmt, db.prepare("SELECT proxy_path, raw_path, original_filename, COALESCE(orientation, 1)\n"
                                     "FROM photos WHERE id = ?1"));
    OSTREL_CHECK(stmt.bind_all(std::string(photo_id)));
    OSTREL_TRY(bool has, stmt.step());
    if (!has) return fail(std::string(catalog::kNoRowsError));
    Row r;
    OSTREL_TRY(r.proxy, stmt.row().get<std::optional<std::string>>(0));
    OSTREL_TRY(r.raw, stmt.row().get<std::optional<std::string>>(1));
    OSTREL_TRY(r.name, stmt.row().get<std::string>(2));
    OSTREL_TRY(r.orientation, stmt.row().get<std::int64_t>(3));
    return r;
  };
  auto row = read();
  // A missing row and a failed query get the same text, as the cause isn't passed on.
  if (!row) return fail("Photo introuvable dans le catalogue");
  const auto& config = catalog.config();
  const auto proxy = resolve_stored(config, row->proxy);
  const auto raw = resolve_stored(config, row->raw);

  // An original is never replaced by a proxy: if its file is absent, or its presence can't be
  // checked, the job is refused. Adjustments and allow_original play no part in this mode.
  if (mode == CopyMode::Original) {
    std::error_code ec;
    if (!raw || !fs::exists(*raw, ec) || ec)
      return fail(fmt::format("{} : original introuvable dans le dossier de la séance", row->name));
    // Held to the 32-bit range before the cast, so that an outsized stored value can't wrap into
    // another orientation: 4294967302 would otherwise become 6.
    const auto orientation = static_cast<std::int32_t>(std::clamp<std::int64_t>(
        row->orientation, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
    return Job{OriginalJob{*raw, orientation}, row->name};
  }
  ProcessedJob job;
  job.label = row->name;
  // A photo without a loaded state is rendered with default adjustments. This comes before
  // choose_source, which takes the transforms.
  if (auto state = render::load_photo_adjustments(db, photo_id)) {
    job.adjustments = std::move(state->adjustments);
    job.transforms = std::move(state->transforms);
  }
  auto source = choose_source(db, photo_id, proxy, raw, job.transforms, allow_original);
  if (!source) return fail(fmt::format("{} : aucun fichier source", row->name));
  job.source = std::move(*source);
  return Job{std::move(job), row->name};
}

// ---- pixels, encoders, names -----------------------------------------------------

std::pair<std::uint32_t, std::uint32_t> capped_size(std::uint32_t width, std::uint32_t height) {
  // Scales both sides by the same factor so that the longer one meets the cap. Images within the
  // cap keep their size.
  const std::uint32_t longer = std::max(width, height);
  if (longer <= kClipboardLongEdge) return {width, height};
  const float scale = static_cast<float>(kClipboardLongEdge) / static_cast<float>(longer);
  auto side = [&](std::uint32_t v) {
    const float r = std::round(static_cast<float>(v) * scale);
    // Converting a float outside the target's range is undefined in C++, so the value is bounded
    // before the cast.
    const auto n = r >= 4294967295.0f ? std::numeric_limits<std::uint32_t>::max()
                                      : static_cast<std::uint32_t>(std::max(r, 0.0f));
    // An image four times the cap long and 1 pixel high would get round(0.25) = 0 rows; it keeps
    // 1.
    return std::max<std::uint32_t>(n, 1);
  };
  return {side(width), side(height)};
}

Result<RgbPixels> to_capped_rgb(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height) {
  const auto [w, h] = capped_size(width, height);
  // No resampling when the size is unchanged: the pixels just lose their alpha channel.
  if (w == width && h == height) return RgbPixels{rgba_to_rgb(rgba), width, height};
  auto resized = render::resize_rgba(rgba, width, height, w, h);
  if (!resized) return fail(fmt::format("Réduction de l'image impossible : {}", resized.error()));
  return RgbPixels{rgba_to_rgb(*resized), w, h};
}

namespace {

// libpng doesn't allow an error handler to return. The text is kept in the string given at
// creation, then control jumps back to the setjmp in encode_png.
void png_fail(png_structp png, png_const_charp message) {
  *static_cast<std::string*>(png_get_error_ptr(png)) = message;
  png_longjmp(png, 1);
}
// Warnings are dropped, as they don't stop the encoding.
void png_quiet(png_structp, png_const_charp) {}
// Appends to the string registered with png_set_write_fn. PNG is written from front to back, so no
// seeking is needed, unlike TIFF.
void png_append(png_structp png, png_bytep data, png_size_t size) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), size);
}
void png_no_flush(png_structp) {}

Result<std::string> encode_png(const RgbPixels& image) {
  std::string out, error;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &error, png_fail, png_quiet);
  if (!png) return fail("Encodage Png impossible : mémoire insuffisante");
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return fail("Encodage Png impossible : mémoire insuffisante");
  }
  // Errors raised by the libpng calls below land here. The jump skips destructors, so no object
  // that needs one may be created between this point and the end of the writing.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return fail(fmt::format("Encodage Png impossible : {}", error));
  }
  png_set_write_fn(png, &out, png_append, png_no_flush);
  png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // The clipboard wants speed, not the smallest file: a photo's rows with
  // the Sub filter and zlib's run-length strategy at level 1 take half the
  // time of the adaptive filters, for a file about as large.
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
  png_set_compression_level(png, 1);
  png_set_compression_strategy(png, Z_RLE);
  png_write_info(png, info);
  // Rows are packed, three bytes a pixel without padding. The widening to size_t comes before the
  // product, so wide images don't overflow 32 bits.
  const std::size_t stride = std::size_t(image.width) * 3;
  for (std::uint32_t y = 0; y < image.height; ++y)
    png_write_row(png, const_cast<png_bytep>(image.pixels.data() + y * stride));
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

// A TIFF written into memory through libtiff's client procedures.
struct MemoryTiff {
  std::string bytes;
  std::size_t pos = 0;
};
// Reports nothing read: the file is opened for writing only.
tsize_t tiff_read(thandle_t, tdata_t, tsize_t) { return 0; }
tsize_t tiff_write(thandle_t h, tdata_t data, tsize_t size) {
  auto* m = static_cast<MemoryTiff*>(h);
  const auto n = static_cast<std::size_t>(size);
  // Grows the buffer only as far as the write reaches. With 8 bytes held and pos 4, writing 6
  // extends it to 10 and overwrites bytes 4 to 7. A gap left by a seek past the end is filled with
  // zeros.
  if (m->pos + n > m->bytes.size()) m->bytes.resize(m->pos + n);
  std::memcpy(m->bytes.data() + m->pos, data, n);
  m->pos += n;
  return size;
}
// Moves the position without growing the buffer. A whence other than SEEK_CUR or SEEK_END counts
// from the start.
toff_t tiff_seek(thandle_t h, toff_t offset, int whence) {
  auto* m = static_cast<MemoryTiff*>(h);
  std::size_t base = whence == SEEK_CUR ? m->pos : whence == SEEK_END ? m->bytes.size() : 0;
  m->pos = base + static_cast<std::size_t>(offset);
  return m->pos;
}
// Nothing to close: the buffer belongs to encode_tiff and is still needed after TIFFClose.
int tiff_close(thandle_t) { return 0; }
toff_t tiff_size(thandle_t h) { return static_cast<MemoryTiff*>(h)->bytes.size(); }
// Zero tells libtiff that mapping isn't available.
int tiff_map(thandle_t, tdata_t*, toff_t*) { return 0; }
void tiff_unmap(thandle_t, tdata_t, toff_t) {}

Result<std::string> encode_tiff(const RgbPixels& image) {
  // These handlers are global to libtiff, so this silences its messages for the whole process, not
  // just for this encoding.
  TIFFSetErrorHandler(nullptr);
  TIFFSetWarningHandler(nullptr);
  MemoryTiff memory;
  TIFF* t = TIFFClientOpen("clipboard.tif", "w", &memory, tiff_read, tiff_write, tiff_seek, tiff_close, tiff_size,
                           tiff_map, tiff_unmap);
  if (!t) return fail("Encodage Tiff impossible : ouverture refusée");
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, image.width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, image.height);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  // The default strip height is worked out from the size of a row, so the width, samples and bit
  // depth must be set before this line.
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(t, 0));
  const std::size_t stride = std::size_t(image.width) * 3;
  // libtiff takes a writable row and may change it while encoding, so it gets a copy and the
  // shared image stays untouched. encode_both reads the same pixels from another thread.
  std::vector<std::uint8_t> row(stride);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    std::memcpy(row.data(), image.pixels.data() + y * stride, stride);
    if (TIFFWriteScanline(t, row.data(), y, 0) < 0) {
      TIFFClose(t);
      return fail(fmt::format("Encodage Tiff impossible : ligne {} refusée", y));
    }
  }
  // Closing writes out the pending strip and the directory. The bytes are complete only after this
  // call, so they can't be taken earlier.
  TIFFClose(t);
  // The explicit move is needed because a member, unlike a whole local variable, isn't moved
  // automatically on return.
  return std::move(memory.bytes);
}

// Text counts as valid when the lossy conversion has nothing to replace.
bool utf8_valid(const std::string& text) { return utf8_lossy(text) == text; }

// Lower case, code point by code point.
std::string utf8_lowercase(std::string_view text) {
  // Made valid first, so that the loop below doesn't stop at a broken byte and cut the name short.
  const std::string valid = utf8_lossy(text);
  std::string out;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(valid.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(valid.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) break;
    utf8proc_uint8_t buf[4];
    // Each code point maps to one code point, whose byte length may differ from the original's, so
    // the result is built anew. Four bytes are enough for one code point in UTF-8.
    const utf8proc_ssize_t m = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(m));
    p += n;
    left -= n;
  }
  return out;
}

// Control characters and the characters that Windows forbids in file names, path separators
// included.
bool in_set(std::uint32_t cp) {
  return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F) || cp == '"' || cp == '*' || cp == '/' || cp == ':' ||
         cp == '<' || cp == '>' || cp == '?' || cp == '\\' || cp == '|';
}

}  // namespace

Result<std::string> encode(const RgbPixels& image, ImageFormat format) {
  // The encoders step through the pixels row by row without checking bounds, so a short buffer is
  // refused here. A longer one is accepted and its tail ignored.
  if (image.pixels.size() < std::size_t(image.width) * image.height * 3)
    return fail(fmt::format("Encodage {} impossible : tampon trop court", format == ImageFormat::Png ? "Png" : "Tiff"));
  return format == ImageFormat::Png ? encode_png(image) : encode_tiff(image);
}

// Makes a label usable as a file name: "A/B:1" becomes "A_B_1". Other non-ASCII characters pass
// through byte by byte, so accents survive.
std::string sanitize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out.push_back(in_set(c) ? '_' : static_cast<char>(c));
      ++i;
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      out.push_back('_');  // C1 control character
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
      ++i;
    }
  }
  out = std::string(trim_white_space(out));
  while (!out.empty() && out.back() == '.') out.pop_back();
  // A name can end up empty: "..." loses its three dots and becomes "photo".
  return out.empty() ? "photo" : out;
}

// Empty for a path without a real last component, such as one ending in a separator or in "..".
std::string file_name_of(const fs::path& path) {
  const fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return {};
  return utf8_lossy(name.string());
}

// Removes files but keeps subfolders. A folder that doesn't exist is simply nothing to clear, and
// a file that can't be removed is left without an error.
void clear_dir(const fs::path& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    if (!it->is_directory(ignored)) fs::remove(it->path(), ignored);
  }
}

// ---- jobs ------------------------------------------------------------------------------

namespace {

// Drops folders and the last extension: "IMG_0123.CR3" gives "IMG_0123", which the callers turn
// into "IMG_0123_traitee.jpg".
std::string stem_of(const std::string& label) {
  const fs::path name = fs::path(label).filename();
  if (name.empty()) return "photo";
  return utf8_lossy(name.stem().string());
}

// The clipboard's two encodings of one image, made side by side.
struct Encoded {
  // Both start as failures because a Result must hold something before encode_both fills it in.
  Result<std::string> png = fail(std::string());
  Result<std::string> tiff = fail(std::string());
  std::chrono::milliseconds png_time{}, tiff_time{};
};

using Clock = std::chrono::steady_clock;
std::chrono::milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

Encoded encode_both(const RgbPixels& capped) {
  Encoded e;
  // The two threads share the pixels for reading and write to different members, so no lock is
  // needed. The future is declared after e: if the TIFF side throws, the future's destructor waits
  // for the thread while e still exists.
  auto png = std::async(std::launch::async, [&capped, &e] {
    const auto start = Clock::now();
    auto bytes = encode(capped, ImageFormat::Png);
    e.png_time = since(start);
    return bytes;
  });
  const auto start = Clock::now();
  e.tiff = encode(capped, ImageFormat::Tiff);
  e.tiff_time = since(start);
  // Joins the PNG thread, which also makes its png_time readable here.
  e.png = png.get();
  return e;
}

// The image data and the file on the clipboard, once both encodings are made.
Status put_image(Encoded encoded, const fs::path& file, const ClipboardWriter& writer) {
  // Everything that can be refused is checked before the writer is called, so the clipboard is
  // either given both encodings and the file or not touched from here.
  if (!utf8_valid(file.string())) return fail("Chemin de fichier non UTF-8");
  if (!encoded.png) return fail(encoded.png.error());
  if (!encoded.tiff) return fail(encoded.tiff.error());
  if (!writer.set_image) return fail(std::string(kClipboardRefused));
  return writer.set_image(std::move(*encoded.png), std::move(*encoded.tiff), file);
}

// Saves at the size it is given, without the clipboard's cap. JPEG has no alpha, so that channel
// is dropped.
Status write_render(const render::Image& image, const fs::path& path) {
  return exporting::save_jpeg(rgba_to_rgb(image.pixels), image.width, image.height, path, 95);
}

// Copies on the clipboard and in the clipboard folder happen one at a time:
// a later copy empties the folder, which must not happen while an earlier
// one is still writing its files or handing them to the clipboard.
std::mutex& copy_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

// Runs one job to the end and puts the result on the clipboard. It takes no lock itself:
// run_on_pool holds the copy mutex around it, as a processed job empties the folder.
Result<ClipboardCopyResult> run_job(const Job& job, const fs::path& folder, const ClipboardWriter& writer) {
  if (const auto* original = std::get_if<OriginalJob>(&job.work)) {
    auto image = imaging::decode_original_to_rgba8_colors(original->path, original->orientation, nullptr, true);
    if (!image) return fail(fmt::format("Décodage de l'original impossible : {}", image.error()));
    OSTREL_TRY(auto capped, to_capped_rgb(image->pixels, image->width, image->height));
    // The file offered is the original itself, not a copy, so this branch doesn't touch the
    // clipboard folder. The image data beside it is capped, and so are the sizes reported.
    OSTREL_CHECK(put_image(encode_both(capped), original->path, writer));
    return ClipboardCopyResult{file_name_of(original->path), capped.width, capped.height};
  }
  const auto& processed = std::get<ProcessedJob>(job.work);
  const auto start = Clock::now();
  auto image = render::render_photo_rgba(processed.source, &processed.adjustments, &processed.transforms, nullptr);
  if (!image) return fail(fmt::format("Rendu de l'image impossible : {}", image.error()));
  const auto rendered = since(start);
  // Emptied after the render has succeeded, so that a failed render leaves the previous copy's
  // files in place, and before the new JPEG is written.
  clear_dir(folder);
  const fs::path path = folder / (sanitize(stem_of(processed.label)) + "_traitee.jpg");
  // The full-size JPEG file is written while the capped image data is made
  // and encoded: one after the other, these steps added over a second to
  // the render of a 24-megapixel photo.
  const auto side_by_side = Clock::now();
  std::chrono::milliseconds jpeg_time{};
  // The thread refers to the image, the path and jpeg_time in this frame, so it has to be finished
  // before the function goes on to return.
  auto jpeg = std::async(std::launch::async, [&] {
    const auto t = Clock::now();
    auto written = write_render(*image, path);
    jpeg_time = since(t);
    return written;
  });
  const auto capping = Clock::now();
  auto capped = to_capped_rgb(image->pixels, image->width, image->height);
  const auto capped_time = since(capping);
  std::optional<Encoded> encoded;
  if (capped) encoded = encode_both(*capped);
  // Waited for even when the capping failed. A write error is reported ahead of a capping error.
  if (auto st = jpeg.get(); !st)
    return fail(write_failure_text(st.error(), folder, processed.label,
                                   fmt::format("Écriture du JPEG impossible : {}", st.error())));
  if (!capped) return fail(capped.error());
  const auto files_time = since(side_by_side);
  const auto handing = Clock::now();
  // Read before encoded is moved away in the next call, for use in the log line.
  const auto png_time = encoded->png_time, tiff_time = encoded->tiff_time;
  OSTREL_CHECK(put_image(std::move(*encoded), path, writer));
  log::debug("ostrel_lib::boards::clipboard",
             "[Copier] {} {}x{} : rendu {} ms, JPEG {} ms, réduction {} ms, PNG {} ms, TIFF {} ms, côte à côte {} ms, "
             "presse-papier {} ms, total {} ms",
             file_name_of(path), image->width, image->height, rendered.count(), jpeg_time.count(),
             capped_time.count(), png_time.count(), tiff_time.count(), files_time.count(), since(handing).count(),
             since(start).count());
  // Names the full-size JPEG but gives the capped size, that of the image data on the clipboard.
  return ClipboardCopyResult{file_name_of(path), capped->width, capped->height};
}

// Gives the file that stands for one job in a copy of several. An original answers with its own
// path and takes no name; a developed photo is rendered into the folder.
Result<fs::path> job_into_file(const Job& job, const fs::path& folder, std::set<std::string>& used) {
  if (const auto* original = std::get_if<OriginalJob>(&job.work)) return original->path;
  const auto& processed = std::get<ProcessedJob>(job.work);
  auto image = render::render_photo_rgba(processed.source, &processed.adjustments, &processed.transforms, nullptr);
  if (!image) return fail(fmt::format("rendu impossible : {}", image.error()));
  const std::string base = sanitize(stem_of(processed.label)) + "_traitee";
  std::string name = base + ".jpg";
  // Names are compared in lower case, so they also stay apart on a file system that ignores case.
  // With "IMG_1.CR3" and "img_1.NEF", the second becomes "img_1_traitee_2.jpg".
  for (std::uint64_t n = 2; used.contains(utf8_lowercase(name)); ++n) name = fmt::format("{}_{}.jpg", base, n);
  // Reserved before the write, so a name stays taken even if its write fails.
  used.insert(utf8_lowercase(name));
  const fs::path path = folder / name;
  if (auto st = write_render(*image, path); !st)
    return fail(write_failure_text(st.error(), folder, {},  // the caller names the photo
                                   fmt::format("écriture du JPEG impossible : {}", st.error())));
  return path;
}

// ---- the commands -----------------------------------------------------------------------

namespace {

Result<fs::path> clipboard_cache_dir(const fs::path& cache_dir) {
  // An empty base would give a relative "clipboard" folder, and clear_dir would then empty
  // whatever bears that name in the working directory.
  if (cache_dir.empty()) return fail("Dossier cache introuvable : dossier de cache de l'application inconnu");
  return cache_dir / "clipboard";
}

Result<ClipboardCopyResult> run_on_pool(const CopyContext& ctx, const Job& job, const fs::path& folder) {
  // Stays a failure unless the job runs and replaces it.
  Result<ClipboardCopyResult> outcome = fail(std::string("Copie impossible"));
  OSTREL_CHECK(ctx.run_blocking([&] {
    // Taken inside the job, so waiting for an earlier copy blocks a pool thread and not the
    // caller's code before the hand-over. It covers the render as well as the writing.
    std::lock_guard serial(copy_mutex());
    outcome = run_job(job, folder, ctx.writer);
  }));
  return outcome;
}

}  // namespace

Result<ClipboardCopyResult> photo_copy_to_clipboard(const CopyContext& ctx, const std::string& photo_id,
                                                    std::string_view mode_text) {
  OSTREL_TRY(auto mode, parse_copy_mode(mode_text));
  // The setting matters for developed copies alone, so it isn't read for originals.
  const bool allow_original = mode == CopyMode::Processed && original_allowed(ctx.config_dir);
  std::optional<Job> job;
  {
    // The lock ends with this block. The job is declared outside so that it outlives the lock and
    // the render can run without blocking the catalog.
    OSTREL_TRY(auto cat, lock_catalog(*ctx.catalog));
    OSTREL_TRY(auto prepared, prepare_job(*cat, photo_id, mode, allow_original));
    job = std::move(prepared);
  }
  OSTREL_TRY(auto folder, clipboard_cache_dir(ctx.cache_dir));
  return run_on_pool(ctx, *job, folder);
}

Result<ClipboardCopyManyResult> photos_copy_to_clipboard(const CopyContext& ctx,
                                                         const std::vector<std::string>& photo_ids,
                                                         std::string_view mode_text) {
  OSTREL_TRY(auto mode, parse_copy_mode(mode_text));
  if (photo_ids.empty()) return fail("Aucune photo à copier");
  const bool allow_original = mode == CopyMode::Processed && original_allowed(ctx.config_dir);
  std::vector<Job> jobs;
  ClipboardCopyManyResult result;
  {
    OSTREL_TRY(auto cat, lock_catalog(*ctx.catalog));
    for (const auto& id : photo_ids) {
      auto job = prepare_job(*cat, id, mode, allow_original);
      if (job) jobs.push_back(std::move(*job));
      else result.skipped.push_back(job.error());
    }
  }
  OSTREL_TRY(auto folder, clipboard_cache_dir(ctx.cache_dir));

  // Decided by the number of photos asked for, not by the jobs left. Two ids of which one is
  // skipped still go out as a list of files, without image data.
  if (photo_ids.size() == 1) {
    if (jobs.empty()) return fail(result.skipped.empty() ? std::string("Copie impossible") : result.skipped.front());
    OSTREL_TRY(auto one, run_on_pool(ctx, jobs.front(), folder));
    return ClipboardCopyManyResult{1, one.file_name, {}};
  }

  Status outcome;
  OSTREL_CHECK(ctx.run_blocking([&] {
    std::lock_guard serial(copy_mutex());
    // Emptied once, before the loop: clearing per job would delete the files just made for the
    // earlier photos. The used names can start empty for the same reason.
    clear_dir(folder);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
      outcome = fail(write_failure_text(ec, folder, {}, fmt::format("Dossier cache inaccessible : {}", ec.message())));
      return;
    }
    std::set<std::string> used;
    std::vector<fs::path> files;
    for (const auto& job : jobs) {
      auto file = job_into_file(job, folder, used);
      // As above, a job that fails is listed and the rest go on. The label is added here because
      // job_into_file leaves it out of its own texts.
      if (file) files.push_back(std::move(*file));
      else result.skipped.push_back(fmt::format("{} : {}", job.label, file.error()));
    }
    // With no file left there is nothing to hand over, so the first reason becomes the error of
    // the whole command.
    if (files.empty()) {
      outcome = fail(result.skipped.empty() ? std::string("Copie impossible") : result.skipped.front());
      return;
    }
    // One path that isn't valid UTF-8 refuses the whole copy, before the clipboard is given
    // anything.
    for (const auto& f : files)
      if (!utf8_valid(f.string())) {
        outcome = fail("Chemin de fichier non UTF-8");
        return;
      }
    if (!ctx.writer.set_files) {
      outcome = fail(std::string(kClipboardRefused));
      return;
    }
    if (auto st = ctx.writer.set_files(files); !st) {
      outcome = st;
      return;
    }
    // Set after the clipboard has accepted the files. With five photos, one missing from the
    // catalog and one failing to render, copied is 3 and skipped holds 2 texts. The file name is
    // filled in only when a single file remains.
    result.copied = files.size();
    if (files.size() == 1) result.file_name = file_name_of(files.front());
  }));
  // The pool's own failure was checked above; this is the job's. In either case the partial
  // result, skipped list included, is dropped in favour of the error.
  OSTREL_CHECK(outcome);
  return result;
}

}  // namespace ostrel::boards
