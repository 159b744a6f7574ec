/*
 * Builds the editor's HTML preview and keeps the last one stored. preview_generate hashes the
 * input, compares digests under the lock, and on a miss calls preview_document and stores its
 * result.
 */
#include "pdf/engine.h"

#include "core/hash.h"

namespace ostrel::pdf {

std::string preview_document(std::string_view html, std::string_view css) {
  std::string out;
  // The fixed markup comes to 167 bytes, so 192 more than the inputs lets the appends run without
  // reallocating.
  out.reserve(html.size() + css.size() + 192);
  out += "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n";
  out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  out += "<style>";
  out += css;
  out += "</style>\n</head>\n<body>";
  out += html;
  out += "</body>\n</html>";
  return out;
}

std::string preview_generate(PdfEngineState& state, std::string_view html, std::string_view css) {
  Sha256Hasher hasher;
  hasher.update(html);
  hasher.update(css);
  const std::string digest = hasher.finish_hex();
  {
    std::lock_guard lock(state.mutex);
    if (state.cache && state.cache->digest == digest) return state.cache->document;
  }
  std::string document = preview_document(html, css);
  {
    std::lock_guard lock(state.mutex);
    state.cache = PdfEngineState::Entry{digest, document};
  }
  return document;
}

}  // namespace ostrel::pdf
