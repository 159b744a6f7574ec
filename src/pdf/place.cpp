/*
 * Turns photo files into images of a PDF document and draws them. A path goes through
 * load_image_file, which decodes it and picks the form to embed; ImageStore keeps the outcome per
 * path, error or image, so a failure is not retried. Worker threads only decode: the document and
 * the map are changed by the calling thread once they have ended.
 */
#include "pdf/place.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <string_view>
#include <set>
#include <thread>

#include <fmt/core.h>

#include "core/atomic_file.h"
#include "core/log.h"
#include "imaging/imaging.h"

namespace ostrel::pdf {

namespace {
constexpr std::string_view kLogTarget = "ostrel_lib::pdf_export";
}  // namespace

std::optional<JpegFrame> plain_jpeg_frame(std::string_view b) {
  // char may be signed, so 0xFF could read as -1; the cast makes the comparisons with marker
  // values hold.
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(b[i]); };
  if (b.size() < 4 || byte(0) != 0xFF || byte(1) != 0xD8) return std::nullopt;
  std::size_t i = 2;
  while (i + 4 <= b.size()) {
    if (byte(i) != 0xFF) return std::nullopt;
    const std::uint8_t marker = byte(i + 1);
    if (marker == 0xFF) {  // fill byte
      ++i;
      continue;
    }
    // These markers stand alone, with no length after them, so only their two bytes are skipped.
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      i += 2;
      continue;
    }
    // The length counts its own two bytes but not the marker: 0x00 0x10 is 16, and the next marker
    // then lies 18 bytes on.
    const std::size_t length = std::size_t{byte(i + 2)} << 8 | byte(i + 3);
    if (length < 2 || i + 2 + length > b.size()) return std::nullopt;
    if (marker == 0xC0 || marker == 0xC1 || marker == 0xC2) {
      // A length of 8 reaches up to i + 9, the component count, so the reads below stay inside the
      // buffer. Height bytes 0x04 0x38 give 1080.
      if (length < 8 || byte(i + 4) != 8) return std::nullopt;
      JpegFrame f;
      f.height = std::uint32_t{byte(i + 5)} << 8 | byte(i + 6);
      f.width = std::uint32_t{byte(i + 7)} << 8 | byte(i + 8);
      f.components = byte(i + 9);
      return f;
    }
    // Other frame types (lossless, arithmetic coding) and scans before any frame.
    if ((marker >= 0xC3 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) || marker == 0xDA ||
        marker == 0xD9)
      return std::nullopt;
    i += 2 + length;
  }
  return std::nullopt;
}

Result<EncodedImage> load_image_file(const std::string& path) {
  auto decoded = imaging::decode_source_rgb(path, nullptr, false);
  if (!decoded) return fail("Erreur chargement image: " + decoded.error());
  // A colour JPEG file is embedded as it is stored: the reader decodes the
  // very same pixels, and the document stays the size of its photos. The
  // file was decoded above all the same, so a damaged one is refused.
  if (imaging::is_jpeg(path)) {
    if (auto bytes = read_file(path)) {
      const auto frame = plain_jpeg_frame(*bytes);
      // Grey and four-component files, or a size unlike the decoded one, go to the re-encoding
      // below, as does a file whose bytes cannot be read again.
      if (frame && frame->components == 3 && frame->width == decoded->width && frame->height == decoded->height)
        return EncodedImage{frame->width, frame->height, EncodedImage::Filter::Dct, std::move(*bytes)};
    }
  }
  auto encoded = encode_rgb_image(decoded->pixels, decoded->width, decoded->height);
  if (!encoded) return fail("Erreur chargement image: " + encoded.error());
  return encoded;
}

void ImageStore::prefetch(const std::vector<std::string>& paths, unsigned max_threads) {
  std::vector<std::string> todo;
  std::set<std::string> seen;
  for (const auto& p : paths)
    if (!loaded_.contains(p) && seen.insert(p).second) todo.push_back(p);
  if (todo.empty()) return;
  // hardware_concurrency may answer 0; the clamp turns that into one thread.
  if (max_threads == 0) max_threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  const unsigned workers = std::min<unsigned>(max_threads, static_cast<unsigned>(todo.size()));
  std::vector<Result<EncodedImage>> results(todo.size(), fail(std::string()));
  // next++ hands out each index once, so no two workers write the same slot of results.
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < todo.size(); i = next++) results[i] = load_image_file(todo[i]);
  };
  if (workers <= 1) {
    work();
  } else {
    // jthread joins on destruction, so leaving this block waits until all results are written.
    std::vector<std::jthread> threads;
    for (unsigned t = 0; t < workers; ++t) threads.emplace_back(work);
  }
  // Images enter the document in list order, whatever order they were decoded in.
  for (std::size_t i = 0; i < todo.size(); ++i) {
    if (results[i])
      loaded_.emplace(todo[i], document_.add_image(std::move(*results[i])));
    else
      loaded_.emplace(todo[i], fail(results[i].error()));
  }
}

Result<ImageRef> ImageStore::get(const std::string& path) {
  if (auto it = loaded_.find(path); it != loaded_.end()) return it->second;
  prefetch({path}, 1);
  // prefetch has stored an image or an error for the path, so at() finds it.
  return loaded_.at(path);
}

Status add_image_to_pdf(Layer& layer, ImageStore& images, const std::string& path, float x, float y, float width) {
  OSTREL_TRY(ImageRef ref, images.get(path));
  layer.image(ref, x, y, width);
  return {};
}

Status add_image_to_pdf(Layer& layer, const std::string& path, float x, float y, float width) {
  // No store here: a second call for the same file decodes it again and adds another image to the
  // document.
  OSTREL_TRY(auto encoded, load_image_file(path));
  layer.image(layer.document().add_image(std::move(encoded)), x, y, width);
  return {};
}

std::string unreadable_photo(const std::string& path, const std::string& error) {
  return fmt::format("Photo illisible : {} — {}", path, error);
}

std::vector<std::string> note_left_out(const std::vector<std::string>& paths, ImageStore& images,
                                       std::string_view document) {
  std::vector<std::string> left_out;
  std::set<std::string> seen;
  for (const auto& path : paths) {
    if (!seen.insert(path).second) continue;
    if (auto loaded = images.get(path); !loaded) {
      log::warn(kLogTarget, "[PDF] {} : photo laissée de côté — {}", document, unreadable_photo(path, loaded.error()));
      left_out.push_back(path);
    }
  }
  return left_out;
}

}  // namespace ostrel::pdf
