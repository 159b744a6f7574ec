#include "pdf/place.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include <fmt/core.h>

#include "imaging/imaging.h"

namespace ostrel::pdf {

Result<EncodedImage> load_image_file(const std::string& path) {
  auto decoded = imaging::decode_source_rgb(path, nullptr, false);
  if (!decoded) return fail("Erreur chargement image: " + decoded.error());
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
  if (max_threads == 0) max_threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  const unsigned workers = std::min<unsigned>(max_threads, static_cast<unsigned>(todo.size()));
  std::vector<Result<EncodedImage>> results(todo.size(), fail(std::string()));
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < todo.size(); i = next++) results[i] = load_image_file(todo[i]);
  };
  if (workers <= 1) {
    work();
  } else {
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
  return loaded_.at(path);
}

Status add_image_to_pdf(Layer& layer, ImageStore& images, const std::string& path, float x, float y, float width) {
  OSTREL_TRY(ImageRef ref, images.get(path));
  layer.image(ref, x, y, width);
  return {};
}

Status add_image_to_pdf(Layer& layer, const std::string& path, float x, float y, float width) {
  OSTREL_TRY(auto encoded, load_image_file(path));
  layer.image(layer.document().add_image(std::move(encoded)), x, y, width);
  return {};
}

std::string unreadable_photo(const std::string& path, const std::string& error) {
  return fmt::format("Photo illisible : {} — {}", path, error);
}

}  // namespace ostrel::pdf
