#pragma once
// Putting photo files on PDF pages: the one operation every PDF document of
// the application uses for its photos.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "pdf/writer.h"

namespace ostrel::pdf {

// Decodes an image file (the format chosen by the file name's extension:
// JPEG, PNG, TIFF, WebP, GIF, BMP, HEIF, camera RAW), converts it to 8-bit RGB
// (alpha dropped without blending, grey repeated, 16-bit samples reduced) and
// compresses it for embedding at its full pixel size.
// Error: "Erreur chargement image: " + the decoder's text.
Result<EncodedImage> load_image_file(const std::string& path);

// The images of one document by file path: each file is decoded once, however
// often it is placed. `prefetch` decodes a list of files ahead, a few at a
// time on worker threads; the others are decoded when first asked for.
class ImageStore {
 public:
  explicit ImageStore(Document& document) : document_(document) {}

  // At most `max_threads` files at once (0: up to four, as the machine allows).
  void prefetch(const std::vector<std::string>& paths, unsigned max_threads = 0);
  // The document's image for the file, or the loading error.
  Result<ImageRef> get(const std::string& path);

 private:
  Document& document_;
  std::map<std::string, Result<ImageRef>> loaded_;
};

// Draws the image file on the layer `width` millimetres wide, its aspect ratio
// kept, its lower-left corner at (x, y) millimetres from the page's lower-left
// corner. On failure nothing is drawn and the error of load_image_file is
// answered.
Status add_image_to_pdf(Layer& layer, ImageStore& images, const std::string& path, float x, float y, float width);
Status add_image_to_pdf(Layer& layer, const std::string& path, float x, float y, float width);

// The frame header of a JPEG stream when it is one that every PDF reader
// decodes as it is (baseline, extended or progressive Huffman coding, 8-bit
// samples); nothing for other streams, damaged headers included.
struct JpegFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  unsigned components = 0;
};
std::optional<JpegFrame> plain_jpeg_frame(std::string_view bytes);

// The text naming a photo a document cannot show: "Photo illisible : {path}
// — {error}".
std::string unreadable_photo(const std::string& path, const std::string& error);

// The photos of `paths` (already asked of `images`) that could not be read,
// each once, in list order; each is logged as a warning
// "[PDF] {document} : photo laissée de côté — Photo illisible : {path} — {error}".
std::vector<std::string> note_left_out(const std::vector<std::string>& paths, ImageStore& images,
                                       std::string_view document);

}  // namespace ostrel::pdf
