/*
 * Looks request paths up in the generated table, unpacks the matching Brotli data and names its
 * media type. serve_embedded drives this: it tries a list of keys with find_embedded, passes the
 * first hit to decompress, then gives that key and the unpacked bytes to media_type_for. The
 * tables under `generated` are constants written by the build step, so lookups change no shared
 * state and need no set-up call.
 */
#include "shell/embedded_files.h"

#include <brotli/decode.h>

#include "core/log.h"
#include "shell/embedded_hash.h"

namespace ostrel::shell {

namespace generated {
// Names and types here must match what the build step writes. kSeed and kSlots belong to kTable:
// with another seed or size, keys would be sought in the wrong slots.
extern const std::uint64_t kSeed;
extern const std::size_t kSlots;
extern const EmbeddedEntry kEntries[];
extern const std::size_t kEntryCount;
extern const int kTable[];
extern const char* const kScript_bridge;
extern const char* const kScriptHashes[];
extern const std::size_t kScriptHashCount;
}  // namespace generated

namespace {
constexpr std::string_view kTarget = "ostrel_lib::shell";

// Only `s` is lower-cased, so `suffix` must already be in lower case.
bool ends_with_ci(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    char a = s[s.size() - suffix.size() + i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != suffix[i]) return false;
  }
  return true;
}
}  // namespace

const EmbeddedEntry* find_embedded(std::string_view key) {
  if (generated::kEntryCount == 0) return nullptr;
  // kSlots is a power of two, so the mask acts as a modulo: 5 entries give 16 slots and a mask of
  // 15.
  auto slot = embedded_hash(generated::kSeed, key) & (generated::kSlots - 1);
  int index = generated::kTable[slot];
  if (index < 0) return nullptr;
  const EmbeddedEntry& e = generated::kEntries[index];
  // The seed keeps only the embedded keys apart. An unknown path can land on an occupied slot, so
  // the key itself must be compared.
  return key == e.key ? &e : nullptr;
}

std::vector<std::string> embedded_keys() {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < generated::kEntryCount; ++i) out.emplace_back(generated::kEntries[i].key);
  return out;
}

Result<std::string> decompress(const EmbeddedEntry& entry) {
  std::string out(entry.original_size, '\0');
  std::size_t decoded = out.size();
  auto rc = BrotliDecoderDecompress(entry.size, entry.data, &decoded, reinterpret_cast<uint8_t*>(out.data()));
  // Data longer than original_size fails in the decoder; shorter data decodes well and is caught
  // by the size comparison.
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || decoded != entry.original_size)
    return fail(fmt::format("fichier embarqué {} illisible", entry.key));
  return out;
}

std::string media_type_for(std::string_view path, std::string_view content) {
  struct Ext {
    std::string_view ext, mime;
  };
  static constexpr Ext kTypes[] = {
      {".html", "text/html"},           {".htm", "text/html"},
      {".js", "text/javascript"},       {".mjs", "text/javascript"},
      {".css", "text/css"},             {".svg", "image/svg+xml"},
      {".ico", "image/vnd.microsoft.icon"}, {".wasm", "application/wasm"},
      {".json", "application/json"},    {".txt", "text/plain"},
      {".png", "image/png"},            {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},          {".gif", "image/gif"},
      {".webp", "image/webp"},          {".ttf", "font/ttf"},
      {".otf", "font/otf"},             {".woff", "font/woff"},
      {".woff2", "font/woff2"},         {".map", "application/json"},
  };
  for (const auto& t : kTypes)
    if (ends_with_ci(path, t.ext)) return std::string(t.mime);
  // Sniff what the extension does not tell.
  auto starts = [&](std::string_view magic) { return content.substr(0, magic.size()) == magic; };
  if (starts("\x89PNG")) return "image/png";
  if (starts("\xff\xd8\xff")) return "image/jpeg";
  if (starts("GIF8")) return "image/gif";
  if (starts("RIFF") && content.size() > 12 && content.substr(8, 4) == "WEBP") return "image/webp";
  // The explicit length keeps the leading NUL, at which a string_view made from the bare literal
  // would end.
  if (starts(std::string_view("\0asm", 4))) return "application/wasm";
  if (starts(std::string_view("\0\1\0\0", 4))) return "font/ttf";
  if (starts("<!DOCTYPE html") || starts("<!doctype html") || starts("<html")) return "text/html";
  return "application/octet-stream";
}

Result<ServedFile> serve_embedded(std::string_view request_path) {
  std::string path = request_path.empty() || request_path == "/" ? std::string("/index.html") : std::string(request_path);
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  // For "/aide/" the keys are "/aide/", "/aide.html", "/aide/index.html" and "/index.html".
  const std::string candidates[] = {path, trimmed + ".html", trimmed + "/index.html", "/index.html"};
  for (const auto& c : candidates) {
    const EmbeddedEntry* e = find_embedded(c);
    if (!e) {
      log::debug(kTarget, "[Assets] {} absent, essai suivant", c);
      continue;
    }
    OSTREL_TRY(auto body, decompress(*e));
    ServedFile out;
    out.path = c;
    // Typed by the key that was found, not the path asked for: a missing "/x.png" answered with
    // the index page goes out as text/html.
    out.mime = media_type_for(c, body);
    out.body = std::move(body);
    return out;
  }
  return fail(fmt::format("Fichier embarqué introuvable: {}", request_path));
}

std::span<const char* const> injected_script_hashes() {
  return {generated::kScriptHashes, generated::kScriptHashCount};
}

std::string_view bridge_script() { return generated::kScript_bridge; }

}  // namespace ostrel::shell
