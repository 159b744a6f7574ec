// Face-based and colour-based alignment, and the alignment warp.
#include "analysis/alignment.h"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>
#include <span>
#include <thread>

#include "core/atomic_file.h"
#include "core/log.h"
#include "imaging/imaging.h"
#include "render/decode.h"
#include "render/resample.h"

namespace ostrel::analysis {

namespace {

constexpr float kDegPerRad = 57.29578f;

// Splits rows [0, rows) over the processor's threads.
template <class F>
void for_row_bands(std::uint32_t rows, F&& body) {
  // hardware_concurrency may return 0 when the count is unknown, hence the lower limit of 1.
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  // A thread gets about 32 rows or more, so small images do not pay for threads with little to do.
  // With 100 rows at most 3 threads are used.
  threads = std::min<unsigned>(threads, std::max<std::uint32_t>(1, rows / 32));
  if (threads <= 1) {
    body(0u, rows);
    return;
  }
  // Rounded up so that the bands cover all rows: 100 rows on 3 threads give 34 each, that is [0,
  // 34), [34, 68) and [68, 100).
  const std::uint32_t per = (rows + threads - 1) / threads;
  // The threads are joined when the pool goes out of scope, so on return all rows are done and the
  // reference to `body` has stayed valid. The bands do not overlap, so a body that writes only its
  // own rows needs no lock. An exception thrown in a thread would end the program.
  std::vector<std::jthread> pool;
  for (std::uint32_t y = 0; y < rows; y += per) pool.emplace_back([&body, y, per, rows] { body(y, std::min(rows, y + per)); });
}

// The product is formed in size_t, since width times height times 4 can exceed 32 bits. Buffers
// longer than needed are accepted.
bool sized(const render::Image& img) {
  return img.width > 0 && img.height > 0 &&
         img.pixels.size() >= static_cast<std::size_t>(img.width) * img.height * 4;
}

}  // namespace

// ---- the warp ----------------------------------------------------------------------

namespace {

// The inverse mapping of one transform: where an output pixel reads the source.
struct Warp {
  const std::uint8_t* src = nullptr;  // null: nothing to sample, every output pixel is 0
  std::uint32_t sw = 0, sh = 0;
  std::uint32_t width = 0, height = 0;  // of the output
  // Source size and last valid coordinates as floats, computed once so that the pixel loop has no
  // conversions to repeat.
  float fsw = 0, fsh = 0, maxx = 0, maxy = 0;
  // Cosine and sine of the rotation, and the reciprocal of the scale, because the mapping runs
  // from output to source.
  float c = 1, s = 0, inv = 1, offset_x = 0, offset_y = 0;
};

// The result borrows the source's pixels, so the source must outlive it and keep its buffer.
// Rotation is given in degrees and the offset in output pixels, both relative to the image
// centres.
Warp warp_of(const render::Image& src, const AlignmentTransform& t, std::uint32_t W, std::uint32_t H) {
  Warp w;
  w.width = W;
  w.height = H;
  const float theta = t.rotation * 0.017453292f;
  w.c = std::cos(theta);
  w.s = std::sin(theta);
  log::info(kMouthTarget, "apply_alignment_transform: src={}x{}, dst={}x{}", src.width, src.height, W, H);
  log::info(kMouthTarget, "  scale={:.3f}, translate=({:.1f}, {:.1f}), rotation={:.2f}°", t.scale, t.offset_x,
            t.offset_y, t.rotation);
  // An empty or too short source leaves `src` null, and the output then becomes all zeros instead
  // of an error.
  if (!sized(src)) return w;
  w.src = src.pixels.data();
  w.sw = src.width;
  w.sh = src.height;
  w.fsw = static_cast<float>(src.width);
  w.fsh = static_cast<float>(src.height);
  w.maxx = w.fsw - 1.0f;
  w.maxy = w.fsh - 1.0f;
  w.inv = 1.0f / t.scale;
  w.offset_x = t.offset_x;
  w.offset_y = t.offset_y;
  return w;
}

// Writes output rows [y_begin, y_end) of C bytes a pixel (4: RGBA, 3: the
// same without alpha), every byte of them: pixels whose source lies outside
// the source image are written 0.
template <int C>
void warp_rows(const Warp& w, std::uint8_t* out, std::uint32_t y_begin, std::uint32_t y_end) {
  const std::uint32_t W = w.width;
  // Zeros are written here too, because one caller passes memory that was not initialised.
  if (!w.src) {
    std::fill(out + static_cast<std::size_t>(y_begin) * W * C, out + static_cast<std::size_t>(y_end) * W * C,
              std::uint8_t{0});
    return;
  }
  const std::uint32_t sw = w.sw, sh = w.sh;
  const float c = w.c, s = w.s, inv = w.inv;
  // Moves the origin to the output's centre plus the offset. With a width of 100 and an offset of
  // 10, column 80 has dx = 20.
  const float dx0 = -static_cast<float>(W) * 0.5f - w.offset_x;
  for (std::uint32_t y = y_begin; y < y_end; ++y) {
    const float dy = static_cast<float>(y) - static_cast<float>(w.height) * 0.5f - w.offset_y;
    std::uint8_t* o = out + static_cast<std::size_t>(y) * W * C;
    for (std::uint32_t x = 0; x < W; ++x, o += C) {
      const float dx = static_cast<float>(x) + dx0;
      // Undoes the transform: turn back by the angle, divide by the scale, then add the source's
      // centre. Continuing with dx = 20, no rotation, scale 2 and a source 100 wide, sx is 20 / 2
      // + 50 = 60. centred_offset relies on this same convention, so a change of sign or centre
      // here has to be made there too.
      const float sx = (dx * c + dy * s) * inv + w.fsw * 0.5f;
      const float sy = (dy * c - dx * s) * inv + w.fsh * 0.5f;
      // The last row and column are inside: their neighbour is the edge itself.
      if (!(sx >= 0.0f && sx <= w.maxx && sy >= 0.0f && sy <= w.maxy)) {
        for (int k = 0; k < C; ++k) o[k] = 0;
        continue;
      }
      // Truncation equals rounding down here, because the coordinates are known not to be
      // negative.
      const std::uint32_t x0 = static_cast<std::uint32_t>(sx), y0 = static_cast<std::uint32_t>(sy);
      // On the last column x0 + 1 would lie beyond the row. The limit keeps the read inside, and
      // as fx is 0 there, the neighbour has no weight.
      const std::uint32_t x1 = std::min(x0 + 1, sw - 1), y1 = std::min(y0 + 1, sh - 1);
      const float fx = sx - static_cast<float>(x0), fy = sy - static_cast<float>(y0);
      // The source has 4 bytes a pixel whatever C is; with C = 3 the loop below simply does not
      // reach alpha.
      const std::uint8_t* p00 = w.src + (static_cast<std::size_t>(y0) * sw + x0) * 4;
      const std::uint8_t* p10 = w.src + (static_cast<std::size_t>(y0) * sw + x1) * 4;
      const std::uint8_t* p01 = w.src + (static_cast<std::size_t>(y1) * sw + x0) * 4;
      const std::uint8_t* p11 = w.src + (static_cast<std::size_t>(y1) * sw + x1) * 4;
      for (int k = 0; k < C; ++k) {
        // Bilinear blend, first along x and then along y. At sx = 10.25, neighbours of 100 and 200
        // give 100 * 0.75 + 200 * 0.25 = 125.
        const float top = static_cast<float>(p00[k]) * (1 - fx) + static_cast<float>(p10[k]) * fx;
        const float bottom = static_cast<float>(p01[k]) * (1 - fx) + static_cast<float>(p11[k]) * fx;
        // The fraction is cut off, not rounded, so 125.9 is stored as 125.
        o[k] = static_cast<std::uint8_t>(std::clamp(top * (1 - fy) + bottom * fy, 0.0f, 255.0f));
      }
    }
  }
}

template <int C>
void warp_into(const Warp& w, std::uint8_t* out) {
  // Bands split the output rows only; the source is shared and just read.
  for_row_bands(w.height, [&](std::uint32_t y_begin, std::uint32_t y_end) { warp_rows<C>(w, out, y_begin, y_end); });
}

// A pixel buffer whose bytes are left as they are on allocation: every one
// of them is written before it is read. Large buffers ask for huge pages:
// the first touch of a fresh page is slow on some virtual machines, and a
// 24 MP image spans tens of thousands of small pages.
class PixelBuffer {
 public:
  explicit PixelBuffer(std::size_t size) : size_(size) {
    constexpr std::size_t kHuge = std::size_t{2} << 20;
    // From 8 MiB on, memory is taken in whole 2 MiB units.
    if (size >= 4 * kHuge) {
      // aligned_alloc wants a size that is a multiple of the alignment. 72,000,000 bytes, a 24 MP
      // image at 3 bytes a pixel, round up to 35 units or 73,400,320 bytes.
      const std::size_t rounded = (size + kHuge - 1) / kHuge * kHuge;
      data_ = static_cast<std::uint8_t*>(std::aligned_alloc(kHuge, rounded));
      if (data_) ::madvise(data_, rounded, MADV_HUGEPAGE);
    } else {
      // malloc(0) may return null, which the check below would take for lack of memory.
      data_ = static_cast<std::uint8_t*>(std::malloc(std::max<std::size_t>(size, 1)));
    }
    if (!data_) throw std::bad_alloc();
  }
  // free accepts memory from both malloc and aligned_alloc, so the buffer need not remember which
  // one it used.
  ~PixelBuffer() { std::free(data_); }
  PixelBuffer(const PixelBuffer&) = delete;
  PixelBuffer& operator=(const PixelBuffer&) = delete;

  std::uint8_t* data() { return data_; }
  // Covers the size asked for, not the rounded one, so the padding does not reach the encoder.
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// Shared last step of both JPEG writers. The file is written only after encoding has succeeded, so
// an encoding error leaves `path` untouched.
Status save_rgb_jpeg(std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height,
                     const std::string& path) {
  auto jpeg = imaging::encode_jpeg_raw(rgb, width, height, 75);
  if (!jpeg) return fail(jpeg.error());
  return write_file_atomic(path, *jpeg);
}

}  // namespace

// The output has the size asked for, whatever the size of the source. Areas the source does not
// reach are transparent black, since alpha is written 0 along with the colours.
render::Image apply_alignment_transform(const render::Image& src, const AlignmentTransform& t, std::uint32_t W,
                                        std::uint32_t H) {
  const Warp w = warp_of(src, t, W, H);
  render::Image out;
  out.width = W;
  out.height = H;
  out.pixels.resize(static_cast<std::size_t>(W) * H * 4);
  warp_into<4>(w, out.pixels.data());
  return out;
}

Status save_aligned_jpeg(const render::Image& source, const AlignmentTransform& transform, std::uint32_t width,
                         std::uint32_t height, const std::string& path) {
  const Warp w = warp_of(source, transform, width, height);
  // Starts with undefined contents, which is allowed only because the warp writes each byte of
  // rows 0 to height. Warping straight to 3 bytes a pixel saves an RGBA image in between.
  PixelBuffer rgb(static_cast<std::size_t>(width) * height * 3);
  warp_into<3>(w, rgb.data());
  return save_rgb_jpeg(rgb.bytes(), width, height, path);
}

// Finds the offset that puts the point `after` exactly on the point `before` once the after image
// is scaled and turned about its centre. Example without rotation: `before` is (60, 50) in
// 100x100, `after` is (120, 100) in 200x200 and the scale is 0.5. The points lie 10 and 20 pixels
// right of their centres, so ox = 10 - 0.5 * 20 = 0. Scale and rotation must be final before this
// call, as the offset depends on both.
Point2 centred_offset(Point2 before, std::uint32_t bw, std::uint32_t bh, Point2 after, std::uint32_t aw,
                      std::uint32_t ah, double scale, double rotation_degrees) {
  const double th = rotation_degrees * 0.017453292519943295;
  const double c = std::cos(th), s = std::sin(th);
  // Position relative to the image's centre, about which the warp turns and scales.
  const double px = after.x - aw * 0.5, py = after.y - ah * 0.5;
  // The forward form of the rotation that warp_rows inverts.
  const double ox = (before.x - bw * 0.5) - scale * (c * px - s * py);
  const double oy = (before.y - bh * 0.5) - scale * (s * px + c * py);
  return {static_cast<float>(ox), static_cast<float>(oy)};
}

Status save_jpeg(const render::Image& rgba, const std::string& path) {
  const std::size_t n = static_cast<std::size_t>(rgba.width) * rgba.height;
  // Checked before the copy loop, which reads 4 bytes for each pixel without looking at the
  // buffer's length.
  if (rgba.pixels.size() < n * 4) return fail("Failed to create image buffer");
  PixelBuffer rgb(n * 3);
  std::uint8_t* d = rgb.data();
  const std::uint8_t* p = rgba.pixels.data();
  // Drops alpha without blending, so a transparent pixel keeps its stored colour.
  for (std::size_t i = 0; i < n; ++i, d += 3, p += 4) d[0] = p[0], d[1] = p[1], d[2] = p[2];
  return save_rgb_jpeg(rgb.bytes(), rgba.width, rgba.height, path);
}

// ---- face-based -----------------------------------------------------------------------

FaceAlignment face_alignment(const FaceDetection& b, std::uint32_t bw, std::uint32_t bh, const FaceDetection& a,
                             std::uint32_t aw, std::uint32_t ah) {
  log::info(kFaceTarget, "Visage détecté - Before: conf={:.2f}, After: conf={:.2f}", b.confidence, a.confidence);
  log::info(kFaceTarget, "Alignement par les yeux");
  // Vectors from left eye to right eye; their direction gives the rotation and their length the
  // scale.
  const float dbx = b.right_eye.x - b.left_eye.x, dby = b.right_eye.y - b.left_eye.y;
  const float dax = a.right_eye.x - a.left_eye.x, day = a.right_eye.y - a.left_eye.y;
  FaceAlignment r;
  // The turn that brings the after eyes parallel to the before eyes. If the before eyes are level
  // and the after eyes slope by 10 degrees, the result is -10. The difference may pass 180
  // degrees, which sine and cosine do not mind.
  r.rotation = (std::atan2(dby, dbx) - std::atan2(day, dax)) * kDegPerRad;
  const float la = std::sqrt(dax * dax + day * day);
  // Eye distances of 120 before and 80 after give 1.5. When the after eyes practically coincide
  // the ratio would explode, so the scale stays 1.
  r.scale = la > 1.0f ? std::sqrt(dbx * dbx + dby * dby) / la : 1.0f;
  // The eyes settle rotation and scale, and the nose is the point made to coincide.
  const Point2 off = centred_offset(b.nose, bw, bh, a.nose, aw, ah, r.scale, r.rotation);
  r.offset_x = off.x;
  r.offset_y = off.y;
  r.confidence = (b.confidence + a.confidence) * 0.5f;
  log::info(kFaceTarget, "Transform calculé: rotation={:.2f}°, scale={:.3f}, translate=({:.1f}, {:.1f})", r.rotation,
            r.scale, r.offset_x, r.offset_y);
  return r;
}

std::optional<FaceAlignment> compute_ai_alignment(FaceDetector& detector, const render::Image& before,
                                                  const render::Image& after) {
  log::info(kFaceTarget, "Tentative d'alignement par détection de visage (yeux et nez)");
  // Both photos are searched before either result is tested, so a missing face in the first does
  // not save the second search.
  const auto B = detector.detect_faces_all(before);
  const auto A = detector.detect_faces_all(after);
  if (B.empty()) {
    log::warn(kFaceTarget, "Aucun visage détecté sur l'image AVANT");
    return std::nullopt;
  }
  if (A.empty()) {
    log::warn(kFaceTarget, "Aucun visage détecté sur l'image APRÈS");
    return std::nullopt;
  }
  // Only the first detection of each photo is used, so the order in which the detector returns
  // faces decides which ones are aligned.
  return face_alignment(B[0], before.width, before.height, A[0], after.width, after.height);
}

// ---- colour-based ---------------------------------------------------------------------

namespace {

// Flags of one cell of the mouth detection grid.
constexpr std::uint8_t kMouthCell = 1, kTeethCell = 2;

// The flood fill of find_largest_cluster over cells carrying `set`, marking
// `seen` in the same grid. Points are in image coordinates; the grid covers
// the rw x rh region whose top-left corner is (x0, y0).
std::vector<GridPoint> largest_cluster_in(std::vector<std::uint8_t>& grid, const std::vector<GridPoint>& points,
                                          std::uint32_t x0, std::uint32_t y0, std::uint32_t rw, std::uint32_t rh,
                                          std::uint8_t set, std::uint8_t seen) {
  // An explicit stack takes the place of recursion, whose depth could reach the number of cells in
  // a large region.
  std::vector<GridPoint> best, cluster, stack;
  // Valid only for coordinates inside the region; smaller ones would wrap around in unsigned
  // arithmetic.
  auto at = [&](std::uint32_t x, std::uint32_t y) { return static_cast<std::size_t>(y - y0) * rw + (x - x0); };
  // Signed 64-bit limits let neighbours left of column 0 or above row 0 become negative and be
  // rejected, instead of wrapping.
  const std::int64_t xe = static_cast<std::int64_t>(x0) + rw, ye = static_cast<std::int64_t>(y0) + rh;
  for (const auto& start : points) {
    // Starts outside the region or in an earlier cluster are skipped. The `set` flag is not tested
    // here, so the points passed in are expected to carry it.
    if (start.x < x0 || start.y < y0 || start.x >= xe || start.y >= ye || (grid[at(start.x, start.y)] & seen)) continue;
    cluster.clear();
    stack.assign(1, start);
    while (!stack.empty()) {
      const GridPoint p = stack.back();
      stack.pop_back();
      std::uint8_t& cell = grid[at(p.x, p.y)];
      // Cells are marked when popped, so the same cell can be on the stack several times; without
      // this test it would be counted more than once.
      if (cell & seen) continue;
      cell |= seen;
      cluster.push_back(p);
      // Neighbours are two cells away, straight or diagonal, so x and y keep their parity
      // throughout a cluster. From (10, 10) the fill reaches (12, 10) but not (11, 10). A solid
      // patch of 40x20 cells therefore gives four clusters of 200, and the sizes compared by
      // callers are about a quarter of the area.
      for (int dy : {-2, 0, 2}) {
        for (int dx : {-2, 0, 2}) {
          if (dx == 0 && dy == 0) continue;
          const std::int64_t nx = static_cast<std::int64_t>(p.x) + dx, ny = static_cast<std::int64_t>(p.y) + dy;
          if (nx < x0 || ny < y0 || nx >= xe || ny >= ye) continue;
          const std::uint8_t n = grid[at(static_cast<std::uint32_t>(nx), static_cast<std::uint32_t>(ny))];
          if (!(n & seen) && (n & set)) stack.push_back({static_cast<std::uint32_t>(nx), static_cast<std::uint32_t>(ny)});
        }
      }
    }
    // With equal sizes the earlier cluster stays. The swap avoids a copy, and the old contents are
    // cleared at the next start.
    if (cluster.size() > best.size()) best.swap(cluster);
  }
  return best;
}

}  // namespace

std::vector<GridPoint> find_largest_cluster(const std::vector<std::uint8_t>& grid, const std::vector<GridPoint>& points,
                                            std::uint32_t W, std::uint32_t H) {
  std::vector<std::uint8_t> cells(static_cast<std::size_t>(W) * H, 0);
  // Values are reduced to 0 or 1, so that a bit 2 in the caller's grid is not mistaken for the
  // mark of a visited cell. Cells beyond the end of a short grid stay 0.
  for (std::size_t i = 0; i < cells.size() && i < grid.size(); ++i) cells[i] = grid[i] ? 1 : 0;
  return largest_cluster_in(cells, points, 0, 0, W, H, 1, 2);
}

namespace {

// Both corners are inclusive, so x1 - x0 is one less than the number of columns covered: 100 to
// 140 gives 40.
struct Box {
  std::uint32_t x0, y0, x1, y1;
};
Box bounds(const std::vector<GridPoint>& pts) {
  // Starts inverted so that the first point sets all four sides. An empty list would leave it
  // inverted; the callers pass clusters that have points.
  Box b{UINT32_MAX, UINT32_MAX, 0, 0};
  for (const auto& p : pts) {
    b.x0 = std::min(b.x0, p.x);
    b.y0 = std::min(b.y0, p.y);
    b.x1 = std::max(b.x1, p.x);
    b.y1 = std::max(b.y1, p.y);
  }
  return b;
}

// Fits a straight line y = a * x + b by least squares through the points above the mouth's centre,
// and returns its slope as an angle in degrees. A slope of 0.1 gives about 5.7. Rows count
// downwards, so a positive angle means the right side of the picture is lower.
float estimate_mouth_angle(const std::vector<GridPoint>& cluster, float center_y) {
  float n = 0, sx = 0, sy = 0, sxy = 0, sxx = 0;
  for (const auto& p : cluster) {
    const float x = static_cast<float>(p.x), y = static_cast<float>(p.y);
    if (!(y < center_y)) continue;
    n += 1;
    sx += x;
    sy += y;
    sxy += x * y;
    sxx += x * x;
  }
  // Too few points to trust a line; the mouth is then treated as level.
  if (n < 10) return 0;
  const float d = n * sxx - sx * sx;
  // The denominator vanishes when the points share one column, where a slope is not defined.
  if (std::fabs(d) < 0.001f) return 0;
  return std::atan((n * sxy - sx * sy) / d) * kDegPerRad;
}

}  // namespace

namespace {

// Log lines kept back while the two photos' mouths are searched side by
// side, then written in the order of a search of one photo after the other.
struct HeldLog {
  std::vector<std::pair<log::Level, std::string>> lines;

  template <class... A>
  void info(fmt::format_string<A...> f, A&&... a) {
    // Lines are formatted at once, so nothing refers to the arguments later, and a disabled level
    // costs no formatting.
    if (log::enabled(log::Level::Info, kMouthTarget))
      lines.emplace_back(log::Level::Info, fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A>
  void warn(fmt::format_string<A...> f, A&&... a) {
    if (log::enabled(log::Level::Warn, kMouthTarget))
      lines.emplace_back(log::Level::Warn, fmt::format(f, std::forward<A>(a)...));
  }
  void write() const {
    for (const auto& [level, message] : lines) log::write(level, kMouthTarget, message);
  }
};

std::optional<MouthDetection> find_mouth(const render::Image& img, HeldLog& held) {
  if (!sized(img)) {
    held.warn("Aucun candidat trouvé pour la détection de bouche");
    return std::nullopt;
  }
  const std::uint32_t W = img.width, H = img.height;
  // Only the central region is scanned: the grid covers it alone (a cell
  // outside it is never set, so clusters are the same).
  const std::uint32_t y_end = static_cast<std::uint32_t>((static_cast<std::uint64_t>(H) * 7) / 8);
  // Widened to 64 bits because seven times the size could overflow 32. At a width of 800 the scan
  // covers columns 100 to 699.
  const std::uint32_t x_end = static_cast<std::uint32_t>((static_cast<std::uint64_t>(W) * 7) / 8);
  const std::uint32_t x0 = W / 8, y0 = H / 8;
  const std::uint32_t rw = x_end > x0 ? x_end - x0 : 0, rh = y_end > y0 ? y_end - y0 : 0;
  std::vector<std::uint8_t> grid(static_cast<std::size_t>(rw) * rh, 0);
  std::vector<GridPoint> mouth_pts, teeth_pts;
  for (std::uint32_t y = y0; y < y_end; ++y) {
    for (std::uint32_t x = x0; x < x_end; ++x) {
      const std::uint8_t* p = img.pixels.data() + (static_cast<std::size_t>(y) * W + x) * 4;
      std::uint8_t& cell = grid[static_cast<std::size_t>(y - y0) * rw + (x - x0)];
      const float r = p[0], g = p[1], b = p[2];
      // Mean brightness m and the variance v of the three channels about it; a small v means a
      // colour close to grey.
      const float m = (r + g + b) / 3.0f;
      const float v = ((r - m) * (r - m) + (g - m) * (g - m) + (b - m) * (b - m)) / 3.0f;
      // Bright and nearly neutral, without a blue cast. (200, 190, 180) passes: m is 190 and v
      // about 67. Pure white fails because m must stay below 255.
      const bool is_teeth = g >= 0.88f * b && r >= 0.92f * g && m > 160.0f && m < 255.0f && v < 300.0f;
      // Clearly red and neither very dark nor very bright. (180, 110, 110) passes: 180 exceeds 121
      // and 115.5, and m is about 133.
      const bool is_lips = r > 1.1f * g && p[0] >= 101 && p[0] <= 229 && r > 1.05f * b && m > 80.0f;
      if (is_teeth) {
        // Teeth also count as mouth, so that lips and the teeth between them can grow into one
        // cluster.
        cell = kMouthCell | kTeethCell;
        mouth_pts.push_back({x, y});
        teeth_pts.push_back({x, y});
      } else if (is_lips && m < 200.0f) {
        cell = kMouthCell;
        mouth_pts.push_back({x, y});
      }
    }
  }
  if (mouth_pts.empty()) {
    held.warn("Aucun candidat trouvé pour la détection de bouche");
    return std::nullopt;
  }
  held.info("Détection bouche: {} pixels candidats trouvés, {} dents", mouth_pts.size(),
            teeth_pts.size());
  // Visited cells get bit 4. The teeth search below reuses the same grid and needs bit 8, as it
  // would otherwise skip the teeth already visited here.
  const auto cluster = largest_cluster_in(grid, mouth_pts, x0, y0, rw, rh, kMouthCell, 4);
  if (cluster.empty()) {
    held.warn("Aucun cluster trouvé");
    return std::nullopt;
  }
  held.info("Plus grand cluster: {} pixels", cluster.size());
  const Box mb = bounds(cluster);
  MouthDetection d;
  d.width = static_cast<float>(mb.x1 - mb.x0);
  d.height = static_cast<float>(mb.y1 - mb.y0);
  held.info("Bouche détectée: bbox=({}, {})-({}, {}), taille={:.0f}x{:.0f}", mb.x0, mb.y0, mb.x1, mb.y1,
            d.width, d.height);
  const auto teeth_cluster = largest_cluster_in(grid, teeth_pts, x0, y0, rw, rh, kTeethCell, 8);
  // The count is of cells two apart, so 101 of them stand for about 400 pixels of solid area.
  if (teeth_cluster.size() >= 101) {
    const Box tb = bounds(teeth_cluster);
    d.teeth_width = static_cast<float>(tb.x1 - tb.x0);
    d.teeth_height = static_cast<float>(tb.y1 - tb.y0);
    held.info("Dents détectées: bbox=({}, {})-({}, {}), taille={:.0f}x{:.0f}", tb.x0, tb.y0, tb.x1,
              tb.y1, d.teeth_width, d.teeth_height);
  } else {
    held.info("Pas assez de pixels dents, utilisation de la taille bouche");
    // Estimates the teeth from the mouth's box: a mouth of 200x80 gives 120x40.
    d.teeth_width = 0.6f * d.width;
    d.teeth_height = 0.5f * d.height;
  }
  const float fW = static_cast<float>(W), fH = static_cast<float>(H);
  // Rejects boxes too small or too large for a mouth. In a 1000x800 image the width must be 30 to
  // 950 and the height 16 to 720.
  if (d.width < 0.03f * fW || d.width > 0.95f * fW || d.height < 0.02f * fH || d.height > 0.9f * fH) {
    held.warn("Détection filtrée: taille {:.0f}x{:.0f} hors limites ({:.0f}-{:.0f})x({:.0f}-{:.0f})", d.width,
              d.height, 0.03f * fW, 0.95f * fW, 0.02f * fH, 0.9f * fH);
    return std::nullopt;
  }
  // The sum is taken in 64 bits so that it cannot wrap.
  d.center_x = static_cast<float>(static_cast<std::uint64_t>(mb.x0) + mb.x1) * 0.5f;
  d.center_y = static_cast<float>(static_cast<std::uint64_t>(mb.y0) + mb.y1) * 0.5f;
  d.angle = estimate_mouth_angle(cluster, d.center_y);
  const float aspect = d.width / std::max(d.height, 1.0f);
  // Best at a width 2.5 times the height: 200x80 scores 1, 200x200 scores 0.4, and from a ratio of
  // 5 on the score is 0.
  const float shape = 1.0f - std::min(1.0f, std::fabs(aspect - 2.5f) / 2.5f);
  std::uint64_t area = static_cast<std::uint64_t>(mb.x1 - mb.x0) * (mb.y1 - mb.y0);
  if (area == 0) area = 1;
  // Compares the cluster with its bounding box. As a cluster holds one pixel in four at most, a
  // filled 200x80 box has about 4000 cells and scores 2 * 4000 / 16000 = 0.5. With a shape score
  // of 1 the confidence is then 0.75.
  const float density = std::min(1.0f, 2.0f * static_cast<float>(cluster.size()) / static_cast<float>(area));
  d.confidence = std::clamp(0.5f * shape + 0.5f * density, 0.0f, 1.0f);
  return d;
}

}  // namespace

std::optional<MouthDetection> detect_mouth(const render::Image& img) {
  // A single search has no other log lines to mix with, so its lines are written as soon as it
  // ends.
  HeldLog held;
  auto found = find_mouth(img, held);
  held.write();
  return found;
}

Result<AlignmentTransform> align_decoded(const render::Image& before, const render::Image& after,
                                         const std::string& output) {
  log::info(kMouthTarget, "Dimensions - Avant: {}x{}, Après: {}x{}", before.width, before.height, after.width,
            after.height);
  // The two searches share nothing: the after photo's runs beside the before photo's.
  HeldLog before_log, after_log;
  // Filled by the second thread. That thread is joined when the lambda below returns, so reading
  // the result afterwards is not a race.
  std::optional<MouthDetection> A;
  const std::optional<MouthDetection> B = [&] {
    std::jthread second([&] { A = find_mouth(after, after_log); });
    return find_mouth(before, before_log);
  }();
  // The order is fixed here, whichever search finished first.
  before_log.write();
  after_log.write();
  // One missing mouth is enough to give up the alignment, but this is not an error: the after
  // photo is stretched to the before photo's size and saved. The returned transform, 1.0 and
  // zeros, does not describe that resizing.
  if (!B || !A) {
    log::warn(kMouthTarget, "Détection de bouche échouée - avant: {}, après: {}", B.has_value(), A.has_value());
    const auto resized = render::resample_rgba(after, before.width, before.height, render::Filter::Lanczos3);
    if (auto s = save_jpeg(resized, output); !s) return fail("Erreur sauvegarde image: " + s.error());
    return AlignmentTransform{0, 0, 1.0f, 0, 0};
  }
  log::info(kMouthTarget, "Bouche avant détectée: centre=({:.0f}, {:.0f}), taille={:.0f}x{:.0f}, conf={:.2f}", B->center_x,
            B->center_y, B->width, B->height, B->confidence);
  log::info(kMouthTarget, "Bouche après détectée: centre=({:.0f}, {:.0f}), taille={:.0f}x{:.0f}, conf={:.2f}", A->center_x,
            A->center_y, A->width, A->height, A->confidence);
  // Teeth are used only if both photos have them larger than 10 pixels, so a ratio does not
  // compare teeth with lips. Width and height are decided separately.
  const bool teeth_x = B->teeth_width > 10 && A->teeth_width > 10;
  const bool teeth_y = B->teeth_height > 10 && A->teeth_height > 10;
  const float bwid = teeth_x ? B->teeth_width : B->width, awid = teeth_x ? A->teeth_width : A->width;
  const float bhei = teeth_y ? B->teeth_height : B->height, ahei = teeth_y ? A->teeth_height : A->height;
  // Sizes of 120x40 before and 100x50 after give 1.2 and 0.8, hence a scale of 1.0. The divisor is
  // kept at 1 or more to avoid dividing by zero.
  const float scale_x = bwid / std::max(awid, 1.0f), scale_y = bhei / std::max(ahei, 1.0f);
  AlignmentTransform t;
  // One scale serves both axes, so the photo is not distorted; it may at most halve or double.
  t.scale = std::clamp((scale_x + scale_y) * 0.5f, 0.5f, 2.0f);
  // The turn still missing from the after photo: 3 degrees before and -2 after give 5.
  t.rotation = B->angle - A->angle;
  // Centre-relative, with the rotation, so that the two mouth centres land together.
  const Point2 off = centred_offset({B->center_x, B->center_y}, before.width, before.height,
                                    {A->center_x, A->center_y}, after.width, after.height, t.scale, t.rotation);
  t.offset_x = off.x;
  t.offset_y = off.y;
  log::info(kMouthTarget, "Compute transform: before_mouth=({:.0f},{:.0f}) size={:.0f}x{:.0f}, teeth={:.0f}x{:.0f}",
            B->center_x, B->center_y, B->width, B->height, B->teeth_width, B->teeth_height);
  log::info(kMouthTarget, "                  after_mouth=({:.0f},{:.0f}) size={:.0f}x{:.0f}, teeth={:.0f}x{:.0f}",
            A->center_x, A->center_y, A->width, A->height, A->teeth_width, A->teeth_height);
  log::info(kMouthTarget, "Result: scale={:.3f} (scale_x={:.3f}, scale_y={:.3f}), translate=({:.1f},{:.1f}), rotation={:.2f}°",
            t.scale, scale_x, scale_y, t.offset_x, t.offset_y, t.rotation);
  // The geometric mean lets a weak detection pull the result down: 0.9 and 0.4 give 0.6, and a 0
  // on either side gives 0.
  t.confidence = std::sqrt(B->confidence * A->confidence);
  log::info(kMouthTarget, "Transformation: scale={:.3f}, translate=({:.0f}, {:.0f}), rotation={:.2f}°, conf={:.2f}", t.scale,
            t.offset_x, t.offset_y, t.rotation, t.confidence);
  // The warped after photo takes the before photo's size, so the two can be laid over each other.
  if (auto s = save_aligned_jpeg(after, t, before.width, before.height, output); !s)
    return fail("Erreur sauvegarde image alignée: " + s.error());
  return t;
}

Result<std::pair<render::Image, render::Image>> decode_before_after(const std::string& before_path,
                                                                   const std::string& after_path) {
  // Both start as failures only to have a value to assign over; the decoding replaces them.
  Result<render::Image> after = fail(std::string());
  Result<render::Image> before = fail(std::string());
  {
    // The thread is joined at the end of this block, before either result is read.
    std::jthread second([&] { after = render::decode_file_rgba(after_path); });
    before = render::decode_file_rgba(before_path);
  }
  // When both files fail, the error of the before photo is the one returned.
  if (!before) return fail("Erreur chargement image avant: " + before.error());
  if (!after) return fail("Erreur chargement image après: " + after.error());
  return std::pair{std::move(*before), std::move(*after)};
}

Result<AlignmentTransform> align_images(const std::string& before_path, const std::string& after_path,
                                        const std::string& output) {
  log::info(kMouthTarget, "Alignement automatique: {} -> {}", before_path, after_path);
  // A decoding error returns from here, before anything is written to `output`.
  OSTREL_TRY(auto pair, decode_before_after(before_path, after_path));
  return align_decoded(pair.first, pair.second, output);
}

}  // namespace ostrel::analysis
