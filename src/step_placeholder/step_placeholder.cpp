/*
 * Draws a grey JPEG with a step's name and caches it on disk. placeholder_file() first makes the
 * private folder, then builds the file name from the id, name and size, and returns at once if
 * that file exists. Otherwise draw_jpeg() lays the text out with Pango on a Cairo surface,
 * compresses the pixels with TurboJPEG and hands back the bytes to be written. Nothing is kept in
 * memory between calls; the file name is the whole cache key.
 */
#include "step_placeholder/step_placeholder.h"

#include <cairo.h>
#include <fcntl.h>
#include <pango/pangocairo.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include <fmt/core.h>

#include "core/atomic_file.h"
#include "core/hash.h"

namespace ostrel::step_placeholder {

namespace fs = std::filesystem;

namespace {

// Neither the quality nor the colours are part of the file name, so changing them leaves images
// already cached as they are.
constexpr int kJpegQuality = 85;
constexpr double kBackground = 0x26 / 255.0;
constexpr double kForeground = 0xC8 / 255.0;

std::string folder_error(const fs::path& folder, const std::string& what) {
  return fmt::format("dossier {} : {}", folder.string(), what);
}

// Makes the folder (and its parents) and checks that it is a real folder of
// this user, reachable by nobody else.
Status ensure_private_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder.parent_path(), ec);
  if (ec) return fail(folder_error(folder, ec.message()));
  // The parents are made with default rights, but the last folder is made with 0700 from the
  // start, so it is at no moment open to others. EEXIST is no error: the checks below decide
  // whether the existing entry is acceptable.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(folder_error(folder, std::system_category().message(errno)));
  struct stat st {};
  // lstat does not follow links, so a symbolic link at this path fails the folder test even when
  // it points to a folder.
  if (::lstat(folder.c_str(), &st) != 0) return fail(folder_error(folder, std::system_category().message(errno)));
  if (!S_ISDIR(st.st_mode)) return fail(folder_error(folder, "n'est pas un dossier"));
  if (st.st_uid != ::geteuid()) return fail(folder_error(folder, "appartient à un autre utilisateur"));
  // An existing folder of this user with other rights, such as 0755, is narrowed rather than
  // refused.
  if ((st.st_mode & 0777) != 0700 && ::chmod(folder.c_str(), 0700) != 0)
    return fail(folder_error(folder, std::system_category().message(errno)));
  return {};
}

struct SurfaceDeleter {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct CairoDeleter {
  void operator()(cairo_t* c) const { cairo_destroy(c); }
};
struct GObjectDeleter {
  void operator()(void* o) const { g_object_unref(o); }
};
struct FontDeleter {
  void operator()(PangoFontDescription* f) const { pango_font_description_free(f); }
};
struct TjDeleter {
  void operator()(void* h) const { tjDestroy(h); }
};

Result<std::string> draw_jpeg(std::string_view step_name, std::uint32_t width, std::uint32_t height) {
  // The limits keep the conversions to int below exact and bound the size of the surface.
  if (width == 0 || height == 0 || width > 16384 || height > 16384)
    return fail(fmt::format("taille d'image invalide : {} x {}", width, height));
  const int w = static_cast<int>(width);
  const int h = static_cast<int>(height);
  std::unique_ptr<cairo_surface_t, SurfaceDeleter> surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h));
  // Cairo reports a failed creation through an error surface, not a null pointer, so the status
  // has to be asked.
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
    return fail(std::string("image : ") + cairo_status_to_string(cairo_surface_status(surface.get())));
  std::unique_ptr<cairo_t, CairoDeleter> cr(cairo_create(surface.get()));
  cairo_set_source_rgb(cr.get(), kBackground, kBackground, kBackground);
  cairo_paint(cr.get());

  // The text box: from 8 % of the width and 25 % of the height, 84 % wide
  // and 50 % high; the font a fourteenth of the height, within 12..64 px.
  const double box_x = w * 0.08, box_y = h * 0.25, box_w = w * 0.84, box_h = h * 0.5;
  // A height of 480 gives about 34 px; 1080 would give 77 and is held to 64; 120 would give 8.6
  // and is raised to 12.
  const double font_px = std::clamp(h / 14.0, 12.0, 64.0);
  std::unique_ptr<PangoLayout, GObjectDeleter> layout(pango_cairo_create_layout(cr.get()));
  std::unique_ptr<PangoFontDescription, FontDeleter> font(pango_font_description_from_string("DejaVu Sans"));
  pango_font_description_set_absolute_size(font.get(), font_px * PANGO_SCALE);
  pango_layout_set_font_description(layout.get(), font.get());
  pango_layout_set_width(layout.get(), static_cast<int>(box_w * PANGO_SCALE));
  // The height limit works together with the ellipsis mode: a name too long for the box is cut
  // with an ellipsis instead of running below it.
  pango_layout_set_height(layout.get(), static_cast<int>(box_h * PANGO_SCALE));
  pango_layout_set_wrap(layout.get(), PANGO_WRAP_WORD_CHAR);
  pango_layout_set_ellipsize(layout.get(), PANGO_ELLIPSIZE_END);
  pango_layout_set_alignment(layout.get(), PANGO_ALIGN_CENTER);
  // Plain text, never markup: the name is the user's.
  std::string text = "Vue manquante\n";
  text.append(step_name);
  pango_layout_set_text(layout.get(), text.data(), static_cast<int>(text.size()));
  int text_w = 0, text_h = 0;
  pango_layout_get_pixel_size(layout.get(), &text_w, &text_h);
  // Centres the text vertically: at height 1080 the box starts at 270 and is 540 high, so text 160
  // high starts at 270 + 190 = 460. Text taller than the box starts at its top.
  const double y = box_y + std::max(0.0, (box_h - text_h) / 2.0);
  cairo_set_source_rgb(cr.get(), kForeground, kForeground, kForeground);
  cairo_move_to(cr.get(), box_x, y);
  pango_cairo_show_layout(cr.get(), layout.get());
  // Pending drawing must reach the pixel buffer before it is read directly below.
  cairo_surface_flush(surface.get());

  // Cairo's RGB24 pixels are 32-bit native-endian xRGB: B, G, R, x in memory
  // on a little-endian machine.
  const int stride = cairo_image_surface_get_stride(surface.get());
  unsigned char* pixels = cairo_image_surface_get_data(surface.get());
  std::unique_ptr<void, TjDeleter> tj(tjInitCompress());
  if (!tj) return fail(std::string("JPEG : ") + tjGetErrorStr());
  // A null buffer makes TurboJPEG allocate the output itself, so it must be released with tjFree,
  // on the error path too.
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  constexpr int kPixelFormat = (std::endian::native == std::endian::little) ? TJPF_BGRX : TJPF_XRGB;
  if (tjCompress2(tj.get(), pixels, w, stride, h, kPixelFormat, &out, &out_size, TJSAMP_420, kJpegQuality,
                  TJFLAG_ACCURATEDCT) != 0) {
    std::string error = std::string("JPEG : ") + tjGetErrorStr2(tj.get());
    tjFree(out);
    return fail(error);
  }
  std::string bytes(reinterpret_cast<const char*>(out), out_size);
  tjFree(out);
  return bytes;
}

}  // namespace

std::string file_name(std::string_view step_id, std::string_view step_name, std::uint32_t width,
                      std::uint32_t height) {
  std::string safe;
  safe.reserve(step_id.size());
  // Works byte by byte, so a two-byte UTF-8 letter becomes "__". Ids such as "a-1" and "a_1" share
  // a result, which does no harm: the picture depends only on the name and size, both also in the
  // file name.
  for (char c : step_id) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    safe.push_back(keep ? c : '_');
  }
  return fmt::format("{}_{}_{}x{}.jpg", safe, sha256_hex(step_name).substr(0, 16), width, height);
}

Result<fs::path> placeholder_file(const fs::path& cache_folder, std::string_view step_id, std::string_view step_name,
                                  std::uint32_t width, std::uint32_t height) {
  const fs::path folder = cache_folder / kFolderName;
  OSTREL_CHECK(ensure_private_folder(folder));
  fs::path path = folder / file_name(step_id, step_name, width, height);
  struct stat st {};
  // Only a regular file counts as cached; a link or a folder under that name does not, and the
  // image is drawn again.
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return path;
  OSTREL_TRY(auto jpeg, draw_jpeg(step_name, width, height));
  OSTREL_CHECK(write_file_atomic(path, jpeg, 0600));
  return path;
}

}  // namespace ostrel::step_placeholder
