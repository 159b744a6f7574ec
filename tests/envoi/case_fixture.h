// The case the import and pick-up tests send: a patient, a session, three
// JPEG photos (blue, green, white) and the clinical case "Bilan" holding them.
#pragma once

#include <fmt/core.h>

#include <filesystem>
#include <map>
#include <string>

#include "catalog/catalog_test_support.h"

namespace ostrel::envoi::testing {

// Fills the open catalog `state` (its files under `folder`) and gives the
// originals' bytes by BLAKE3 fingerprint. Photos are `width`+i × `height`.
inline std::map<std::string, std::string> seed_case(CatalogState& state, const std::filesystem::path& folder, int width,
                                                    int height) {
  using catalog::testing::exec;
  using catalog::testing::q;
  using catalog::testing::sh;
  std::map<std::string, std::string> originals;
  auto open = lock_open_catalog(state);
  auto& db = open->db();
  exec(db, "INSERT INTO patients (id, nom, prenom) VALUES ('pat1', 'Dupont', 'Marie')");
  exec(db, "INSERT INTO sessions (id, patient_id, title) VALUES ('ses1', 'pat1', 'Contrôle')");
  for (int i = 0; i < 3; ++i) {
    std::filesystem::path f = folder / fmt::format("IMG_{:04}.JPG", i);
    catalog::testing::make_jpeg(f, i == 0 ? "blue" : (i == 1 ? "green" : "white"), width + i, height);
    std::string h = sh("b3sum --no-names " + q(f)).substr(0, 64);
    originals[h] = catalog::testing::read_bytes(f);
    exec(db, fmt::format("INSERT INTO photos (id, session_id, original_filename, mime_type, byte_size, "
                         "raw_content_hash, raw_path) VALUES ('ph{}', 'ses1', 'IMG_{:04}.JPG', 'image/jpeg', {}, "
                         "'{}', '{}')",
                         i, i, std::filesystem::file_size(f), h, f.filename().string()));
  }
  exec(db, "INSERT INTO clinical_cases (id, title, photo_ids) VALUES ('case1', 'Bilan', "
           "'[\"ph0\",\"ph1\",\"ph2\"]')");
  open->release();
  return originals;
}

}  // namespace ostrel::envoi::testing
