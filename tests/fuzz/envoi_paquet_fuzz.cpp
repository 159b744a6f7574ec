// libFuzzer target: the case-package reader on arbitrary files (ZIP
// directory, manifest, rows, originals) and the case-code reader.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "envoi/code.h"
#include "envoi/paquet.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The first byte chooses: a whole package file, one row line, a manifest, a code.
  if (size == 0) return 0;
  std::string_view body = bytes.substr(1);
  switch (data[0] % 4) {
    case 0: {
      static const fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("envoi-fuzz-" + std::to_string(::getpid()));
        fs::create_directories(d);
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
        for (const auto& r : *rows) {
          auto it = r.contenu.find("raw_content_hash");
          if (it != r.contenu.end() && it->is_string()) {
            std::string h = it->get<std::string>();
            if (p->contient_original(h)) (void)p->extraire_original(h, dir);
          }
        }
      }
      break;
    }
    case 1: (void)ostrel::envoi::lire_ligne(body); break;
    case 2: (void)ostrel::envoi::lire_manifeste_text(body); break;
    case 3: {
      auto c = ostrel::envoi::CodeEnvoi::lire(body);
      if (c) (void)c->affiche();
      else (void)c.error().message();
      break;
    }
  }
  return 0;
}
