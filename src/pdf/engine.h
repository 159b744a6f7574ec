#pragma once
// The presentation editor's PDF engine: the HTML preview document with its
// one-entry cache, and the final export, which is switched off.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::pdf {

// One per process (managed state). The lock is held only while the cache is
// read or replaced, never while a document is built, so previews are built
// concurrently; the one stored last stays in the cache.
struct PdfEngineState {
  struct Entry {
    std::string digest;    // SHA-256 of html followed by css, lower-case hex
    std::string document;  // the HTML built for it
  };
  std::mutex mutex;
  std::optional<Entry> cache;
};

// The preview document of the editor's HTML and CSS (inserted as they are),
// answered from the cache when the last request had the same input.
std::string preview_generate(PdfEngineState& state, std::string_view html, std::string_view css);

// The nine lines of the preview document.
std::string preview_document(std::string_view html, std::string_view css);

// The answer of the final export, which writes nothing.
inline constexpr std::string_view kExportFinalDisabled =
    "Export PDF de présentation patient désactivé : moteur retiré (dépendance GPL). Feature en pause — voir "
    "TODO(pdf-presentation) dans pdf_engine.";

}  // namespace ostrel::pdf
