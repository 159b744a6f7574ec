#pragma once
// Helpers shared by the imaging area's own files (not part of its API).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "imaging/imaging.h"

namespace ostrel::imaging {

// The extension without its dot, ASCII letters lower-cased; nothing when the
// path has none.
std::optional<std::string> lower_extension(const std::filesystem::path& path);

// "12.3ms", "1.2s": a duration in its usual short form.
std::string format_elapsed(std::chrono::steady_clock::duration d);

// The whole file, or the I/O error's text.
Result<std::vector<std::uint8_t>> read_whole_file(const std::filesystem::path& path);

// The rows of an image that other threads are making: each row is marked
// once written, and a reader waits for the rows it needs, asleep. A maker
// wakes the readers only when it marks a row one of them sleeps on. A maker
// that stops early marks the rows it will never write as missing, so no
// reader waits for ever.
class RowsReady {
 public:
  explicit RowsReady(std::uint32_t rows) : marks_(rows) {}
  RowsReady(const RowsReady&) = delete;
  RowsReady& operator=(const RowsReady&) = delete;

  // Rows [first, end) are written.
  void mark(std::uint32_t first, std::uint32_t end) { set(first, end, kWritten); }
  // No more rows will come: the ones not written are missing.
  void stop() { set(0, static_cast<std::uint32_t>(marks_.size()), kMissing); }
  // Waits for rows [first, end) (end at most the height); false when one of
  // them will never be written. Rows come top-down within a maker's band,
  // so the last is waited for first: a reader asking a few rows ahead
  // sleeps once for all of them.
  bool wait_rows(std::uint32_t first, std::uint32_t end) const {
    end = std::min<std::uint32_t>(end, static_cast<std::uint32_t>(marks_.size()));
    if (first >= end) return true;
    if (!wait(end - 1)) return false;
    for (std::uint32_t y = first; y + 1 < end; ++y)
      if (!wait(y)) return false;
    return true;
  }

 private:
  // A row's state, and a bit telling that a reader sleeps on it.
  static constexpr std::uint8_t kNone = 0, kWritten = 1, kMissing = 2, kState = 3, kAwaited = 0x80;

  bool wait(std::uint32_t y) const {
    std::uint8_t v = marks_[y].load(std::memory_order_acquire);
    if ((v & kState) == kNone) {
      std::unique_lock lock(mutex_);
      v = marks_[y].fetch_or(kAwaited, std::memory_order_acq_rel);
      while ((v & kState) == kNone) {
        changed_.wait(lock);
        v = marks_[y].load(std::memory_order_acquire);
      }
    }
    return (v & kState) == kWritten;
  }

  // Marks the rows not marked yet; wakes the readers if one sleeps on them.
  void set(std::uint32_t first, std::uint32_t end, std::uint8_t mark) {
    end = std::min<std::uint32_t>(end, static_cast<std::uint32_t>(marks_.size()));
    bool awaited = false;
    for (std::uint32_t y = first; y < end; ++y) {
      std::uint8_t v = marks_[y].load(std::memory_order_relaxed);
      while ((v & kState) == kNone &&
             !marks_[y].compare_exchange_weak(v, static_cast<std::uint8_t>((v & kAwaited) | mark),
                                              std::memory_order_acq_rel)) {
      }
      awaited = awaited || ((v & kState) == kNone && (v & kAwaited));
    }
    if (!awaited) return;
    std::lock_guard lock(mutex_);  // the sleeper holds it from its test to its sleep
    changed_.notify_all();
  }

  mutable std::vector<std::atomic<std::uint8_t>> marks_;  // readers set kAwaited
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
};

// JPEG decoding from memory. With a minimum size, the decoder shrinks on load
// (DCT scaling by M/8) to the smallest size that still covers it. With
// `whole_of`, data that end before the image does are an error naming that
// file (for the library a "premature end" is only a warning). With `bands`
// above one, a sequential (not progressive) colour or grey image is decoded
// in that many bands side by side, for a caller with cores to spare: the
// same pixels sooner, for more work in all (each band's decoder reads the
// data above it without decoding its pixels).
Result<Image> decode_jpeg_bytes(std::span<const std::uint8_t> bytes, std::uint32_t min_width,
                                std::uint32_t min_height, const std::filesystem::path* whole_of = nullptr,
                                unsigned bands = 1);
Result<std::pair<std::uint32_t, std::uint32_t>> jpeg_stored_size(std::span<const std::uint8_t> bytes);

// The refusal of a JPEG whose data stop before the end of its image.
std::string truncated_jpeg_text(const std::filesystem::path& file);
// A buffer of n bytes left as it comes (huge pages asked for when large):
// for pixels every one of which is written before it is read.
std::unique_ptr<std::uint8_t[]> unset_pixels(std::size_t n);

// A sequential colour or grey JPEG decoded row by row: its output size
// (shrunk on load as above) and the bands of rows decoded side by side (one
// band, or up to `bands` when there are rows enough). Nothing for data that
// cannot be decoded so (progressive, arithmetic-coded, CMYK, refused sizes,
// a header that cannot be read): decode_jpeg_bytes takes them.
struct JpegRowPlan {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint32_t> edges;  // band k: rows [edges[k], edges[k + 1])
};
std::optional<JpegRowPlan> plan_jpeg_rows(std::span<const std::uint8_t> bytes, std::uint32_t min_width,
                                          std::uint32_t min_height, unsigned bands);
// Decodes RGB into `out` (width x height x 3) by the plan's bands, the
// first on the calling thread, marking every row in `rows` (when given) as
// it is written. False with the decoder's text on failure; `premature_end`
// tells whether the data stopped before the image.
bool decode_jpeg_rows(std::span<const std::uint8_t> bytes, std::uint32_t min_width, std::uint32_t min_height,
                      const JpegRowPlan& plan, std::span<std::uint8_t> out, RowsReady* rows, std::string& error,
                      bool& premature_end);

// The general codecs (format by extension): RGB pixels, or the stored size
// from the header alone.
Result<Image> decode_general(const std::filesystem::path& path);
// RGBA (alpha kept where the file has one); a file whose extension names no
// codec is recognised by its first bytes.
Result<Image> decode_general_rgba(const std::filesystem::path& path);
Result<std::pair<std::uint32_t, std::uint32_t>> general_dimensions(const std::filesystem::path& path);
// The stored size of a TIFF file from its first directory.
Result<std::pair<std::uint32_t, std::uint32_t>> tiff_header_size(const std::filesystem::path& path);
// RGB of a PNG or TIFF file read band by band, each block of f x f pixels
// averaged into one, f the largest whole factor that keeps the result at
// least min_width x min_height (1: the whole image). An interlaced PNG is
// decoded whole first. Nothing for another format.
std::optional<Result<Image>> decode_general_reduced(const std::filesystem::path& path, std::uint32_t min_width,
                                                    std::uint32_t min_height, bool whole);

// resample_into over a source whose rows are still being made: each source
// row is waited for in `source` before it is read, and each output row is
// marked in `result` once written. Rows that a stopped source leaves
// unmade are not marked (the caller stops `result`).
Status resample_rows(std::span<const std::uint8_t> pixels, std::uint32_t src_width, std::uint32_t src_height,
                     std::span<std::uint8_t> out, std::uint32_t dst_width, std::uint32_t dst_height,
                     PixelLayout layout, ResizeFilter filter, const RowsReady* source, RowsReady* result);

// encode_jpeg_raw of pixels whose rows are still being made: each row is
// waited for in `rows` before it is encoded; a row that will never come
// fails the encoding.
Result<std::string> encode_jpeg_rows(std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height,
                                     std::uint8_t quality, const RowsReady* rows);

// The resampler's inner loops: the best the processor runs, chosen once;
// tests set each in turn to compare them (every path gives the same bytes).
enum class ResizeKernels { Plain, Sse41, Avx2 };
ResizeKernels resize_kernels();
void use_resize_kernels(ResizeKernels kernels);

}  // namespace ostrel::imaging
