#pragma once
// Profile pictures: one file "profile.<ext>" in the patient's "profil"
// folder, its name and BLAKE3 hash on the patient row, and the photo it was
// cut from. The caller holds the catalog lock.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog_manager.h"
#include "core/result.h"

namespace ostrel {
struct ReadContext;
}

namespace ostrel::catalog {

// An extension of 1 to 10 ASCII letters or digits.
bool is_safe_picture_extension(std::string_view extension);

// The picture's bytes as the page sends them: base64 text (the compact form)
// or a JSON list of numbers.
struct PictureBytes {
  std::vector<std::uint8_t> bytes;
  static Result<PictureBytes> read(const nlohmann::json& value, const ReadContext& ctx);
};

// Writes the picture, removes older "profile.*" files, records name, hash
// and source photo. Answers the file name.
Result<std::string> patient_save_profile_picture(CatalogManager& catalog, std::string_view patient_id,
                                                 std::span<const std::uint8_t> image, std::string_view extension,
                                                 const std::optional<std::string>& source_photo_id);
Status patient_remove_profile_picture(CatalogManager& catalog, std::string_view patient_id);

struct ProfileSourceHint {
  std::string patient_id;
  std::string original_path;
  static Result<ProfileSourceHint> read(const nlohmann::json& value, const ReadContext& ctx);
};

// Trimmed, "\" as "/", lower-cased; equal and not empty.
bool same_file_path(std::string_view a, std::string_view b);

// Answers how many patients got their source photo.
Result<std::int64_t> backfill_profile_sources(CatalogManager& catalog, const std::vector<ProfileSourceHint>& hints);

}  // namespace ostrel::catalog
