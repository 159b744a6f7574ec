// libFuzzer target: the case-package reader on arbitrary files (ZIP
// directory, manifest, rows, originals) and the case-code reader.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "envoi/code.h"
#include "envoi/paquet.h"

namespace fs = std::filesystem;

namespace {

// What the reader lets through holds within the package's bounds: each
// column's texts within its own, the keys of any object within a name's.
void check_bounded(const ostrel::Json& v, std::size_t max) {
  if (v.is_string() && v.get_ref<const std::string&>().size() > max) std::abort();
  if (v.is_object())
    for (const auto& [k, inner] : v.items()) {
      if (k.size() > ostrel::envoi::kTexteCourtMax) std::abort();
      check_bounded(inner, max);
    }
  if (v.is_array())
    for (const auto& inner : v) check_bounded(inner, max);
}

void check_row(const ostrel::envoi::LigneEnvoi& r) {
  for (const auto* t : {&r.table, &r.id, &r.updated_at})
    if (t->size() > ostrel::envoi::kTexteCourtMax) std::abort();
  if (!r.contenu.is_object()) return;
  for (const auto& [k, v] : r.contenu.items()) {
    if (k.size() > ostrel::envoi::kTexteCourtMax) std::abort();
    const std::size_t max = ostrel::envoi::texte_max(r.table, k);
    // File names, names and titles are names whatever the table.
    if ((k == "original_filename" || k == "nom" || k == "prenom" || k == "title" || k == "label") &&
        max != ostrel::envoi::kTexteCourtMax)
      std::abort();
    check_bounded(v, max);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The first byte chooses: a whole package file, one row line, a manifest, a code.
  if (size == 0) return 0;
  std::string_view body = bytes.substr(1);
  switch (data[0] % 4) {
    case 0: {
      // One folder per process (the fork mode runs several), removed when it ends.
      static const fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("envoi-fuzz-" + std::to_string(::getpid()));
        fs::create_directories(d);
        std::atexit([] {
          std::error_code ec;
          fs::remove_all(fs::temp_directory_path() / ("envoi-fuzz-" + std::to_string(::getpid())), ec);
        });
        return d;
      }();
      fs::path file = dir / "paquet.ostrel";
      if (FILE* f = std::fopen(file.c_str(), "wb")) {
        std::fwrite(body.data(), 1, body.size(), f);
        std::fclose(f);
      }
      auto p = ostrel::envoi::PaquetLu::ouvrir(file);
      if (!p) return 0;
      auto rows = p->lignes();
      if (rows) {
        if (rows->size() > ostrel::envoi::kLignesNombreMax) std::abort();
        for (const auto& r : *rows) {
          check_row(r);
          auto it = r.contenu.find("raw_content_hash");
          if (it != r.contenu.end() && it->is_string()) {
            std::string h = it->get<std::string>();
            if (p->contient_original(h)) (void)p->extraire_original(h, dir);
          }
        }
      }
      break;
    }
    case 1: {
      auto r = ostrel::envoi::lire_ligne(body);
      if (r && *r) {
        if (body.size() > ostrel::envoi::kLigneMax) std::abort();
        check_row(**r);
      }
      break;
    }
    case 2: {
      auto m = ostrel::envoi::lire_manifeste_text(body);
      if (m && (m->titre.size() > ostrel::envoi::kTexteCourtMax || m->cas_id.size() > ostrel::envoi::kTexteCourtMax))
        std::abort();
      break;
    }
    case 3: {
      auto c = ostrel::envoi::CodeEnvoi::lire(body);
      if (c) (void)c->affiche();
      else (void)c.error().message();
      break;
    }
  }
  return 0;
}
