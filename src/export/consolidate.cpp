// Export folder consolidation after a patient's name changed.
#include "export/consolidate.h"

#include <utf8proc.h>

#include <fmt/format.h>
#include <fmt/std.h>

#include "catalog/catalog_state.h"
#include "catalog/database.h"
#include "core/log.h"
#include "core/text.h"
#include "export/naming.h"

namespace ostrel::exporting {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "ostrel_lib::export::consolidate";

// Lower-cases one code point at a time and does no normalisation: "É" becomes "é", but an "e"
// followed by a combining accent stays two code points and differs from the single "é".
std::string lower(std::string_view s) {
  std::string out;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    // A byte that is not valid UTF-8 is copied unchanged and skipped alone, so the loop advances
    // on every pass and broken names can still be compared.
    if (n <= 0) {
      out.push_back(static_cast<char>(*p));
      ++p;
      --left;
      continue;
    }
    // Four bytes are the longest UTF-8 form of a code point.
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t m = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(m));
    p += n;
    left -= n;
  }
  return out;
}

std::string quoted(const fs::path& p) { return fmt::format("{:?}", p.string()); }

std::string text(const fs::path& p) { return utf8_lossy(p.string()); }

bool is_blank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

}  // namespace

ConsolidateExportResult ConsolidateExportResult::status_only(std::string status) {
  ConsolidateExportResult r;
  r.status = std::move(status);
  return r;
}

bool fs_name_eq(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

bool is_safe_folder_name(std::string_view name) {
  // The name is appended to the export root: "." would mean the root itself and ".." its parent,
  // while a separator would reach into another level.
  if (name.empty() || name == "." || name == ".." || name == "inconnu") return false;
  return name.find_first_of("/\\:") == std::string_view::npos;
}

// Calls itself for subfolders, so folders present on both sides are merged level by level. The
// count covers files, not folders. An error stops the work where it stands: files already moved
// stay in the target.
Result<std::uint64_t> merge_dir_into(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return fail(fmt::format("Création du dossier {}: {}", quoted(target), ec.message()));
  fs::directory_iterator it(source, ec);
  if (ec) return fail(fmt::format("Lecture de {}: {}", quoted(source), ec.message()));
  std::uint64_t count = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(fmt::format("Lecture de {}: {}", quoted(source), ec.message()));
    const fs::path entry = it->path();
    const fs::path dest = target / entry.filename();
    if (fs::is_directory(entry, ec)) {
      OSTREL_TRY(auto n, merge_dir_into(entry, dest));
      count += n;
      continue;
    }
    fs::path final_dest = dest;
    std::error_code probe;
    // symlink_status does not follow links, so a dangling link also counts as a taken name.
    if (fs::exists(fs::symlink_status(dest, probe))) {
      const std::string stem = utf8_lossy(dest.stem().string());
      const std::string ext = dest.has_extension() ? utf8_lossy(dest.extension().string()) : std::string();
      // Takes the first free number: with "a.jpg" and "a (1).jpg" present, the file becomes "a
      // (2).jpg".
      for (std::uint64_t n = 1;; ++n) {
        fs::path candidate = dest.parent_path() / fmt::format("{} ({}){}", stem, n, ext);
        std::error_code e2;
        auto st = fs::symlink_status(candidate, e2);
        // A failed probe ends the search too; otherwise a persistent error would keep it counting
        // without end.
        if (e2 || !fs::exists(st)) {
          final_dest = candidate;
          break;
        }
      }
    }
    std::error_code mv;
    fs::rename(entry, final_dest, mv);
    // A rename cannot cross file systems, so the file is copied and then removed. With
    // copy_options::none the copy fails on an existing destination instead of overwriting it.
    if (mv) {
      std::error_code cp;
      fs::copy_file(entry, final_dest, fs::copy_options::none, cp);
      if (cp) return fail(fmt::format("Copie {} -> {}: {}", quoted(entry), quoted(final_dest), cp.message()));
      std::error_code rm;
      fs::remove(entry, rm);
    }
    ++count;
  }
  std::error_code rm;
  // fs::remove refuses a folder that is not empty, so whatever is left in the source survives. The
  // result is not checked.
  fs::remove(source, rm);
  return count;
}

Result<ConsolidateExportResult> patient_consolidate_export_dir(CatalogState& state,
                                                               const ConsolidateExportParams& p) {
  // The old name comes from the caller and the new one from the catalog, so the patient's new name
  // must be saved before this call.
  const std::string old_name = patient_export_folder_name(p.old_prenom, p.old_nom);
  std::string new_name;
  // The catalog is read inside its own block, so its handle is released before the folder work,
  // which can be long.
  bool shared_old = false, shared_new = false;
  {
    OSTREL_TRY(auto cat, lock_open_catalog(state));
    auto& db = cat.db();
    auto read_patient = [&]() -> Result<std::pair<std::optional<std::string>, std::optional<std::string>>> {
      OSTREL_TRY(auto stmt, db.prepare("SELECT prenom, nom FROM patients WHERE id = ?1"));
      OSTREL_CHECK(stmt.bind_all(p.patient_id));
      OSTREL_TRY(bool has, stmt.step());
      if (!has) return fail(std::string(catalog::kNoRowsError));
      OSTREL_TRY(auto first, stmt.row().get<std::optional<std::string>>(0));
      OSTREL_TRY(auto last, stmt.row().get<std::optional<std::string>>(1));
      return std::pair{first, last};
    };
    auto names = read_patient();
    if (!names) return fail(fmt::format("Patient introuvable: {}", names.error()));
    new_name = patient_export_folder_name(names->first, names->second);
    auto stmt = db.prepare("SELECT prenom, nom FROM patients WHERE id <> ?1");
    if (!stmt) return fail(stmt.error());
    OSTREL_CHECK(stmt->bind_all(p.patient_id));
    for (;;) {
      auto has = stmt->step();
      if (!has) return fail(has.error());
      if (!*has) break;
      auto first = stmt->row().get<std::optional<std::string>>(0);
      auto last = stmt->row().get<std::optional<std::string>>(1);
      if (!first || !last) continue;
      const std::string other = patient_export_folder_name(*first, *last);
      // Compared without regard to case, because on some file systems "dupont" and "Dupont" are
      // one folder.
      if (fs_name_eq(other, old_name)) shared_old = true;
      if (fs_name_eq(other, new_name)) shared_new = true;
    }
  }
  if (old_name == new_name) return ConsolidateExportResult::status_only("nothing");
  if (!is_safe_folder_name(old_name) || !is_safe_folder_name(new_name))
    return ConsolidateExportResult::status_only("unsafe_name");
  std::error_code ec;
  if (is_blank(p.export_root) || !fs::is_directory(p.export_root, ec))
    return ConsolidateExportResult::status_only("nothing");
  const fs::path root(p.export_root);
  const fs::path old_dir = root / old_name, new_dir = root / new_name;
  if (!fs::is_directory(old_dir, ec)) return ConsolidateExportResult::status_only("nothing");
  // Tested once the old folder is known to exist. It may hold the other patient's exports as well,
  // so it is left in place.
  if (shared_old) return ConsolidateExportResult::status_only("shared_old_name");

  ConsolidateExportResult r;
  r.old_dir = text(old_dir);
  r.new_dir = text(new_dir);
  // The names differ in case alone, as "dupont" and "Dupont". Where case is ignored, the new
  // folder would seem to exist already and be merged into itself, hence a plain rename. Another
  // patient with the new name would share the old one too and has been ruled out above.
  if (fs_name_eq(old_name, new_name)) {
    r.status = p.dry_run ? "would_move" : "moved";
    if (!p.dry_run) {
      fs::rename(old_dir, new_dir, ec);
      if (ec) return fail(fmt::format("Renommage {} -> {}: {}", quoted(old_dir), quoted(new_dir), ec.message()));
    }
    return r;
  }
  // Another patient's folder carries the new name: merging would mix two
  // patients' exports, so neither the dry run nor the real run does it.
  if (shared_new) {
    r.status = "shared_new_name";
    return r;
  }
  const bool new_exists = fs::is_directory(new_dir, ec);
  // The dry run stops here, after the same checks as the real run, so its status foretells the
  // branch taken below.
  if (p.dry_run) {
    r.status = new_exists ? "would_merge" : "would_move";
    return r;
  }
  if (new_exists) {
    OSTREL_TRY(r.moved_files, merge_dir_into(old_dir, new_dir));
    log::info(kTarget, "[Consolidate] Exports fusionnés ({} fichiers, patient {})", r.moved_files, p.patient_id);
    r.status = "merged";
    return r;
  }
  // A folder renamed whole is not walked, so moved_files stays 0 with status "moved".
  fs::rename(old_dir, new_dir, ec);
  if (!ec) {
    log::info(kTarget, "[Consolidate] Dossier d'export déplacé (patient {})", p.patient_id);
    r.status = "moved";
    return r;
  }
  // The rename failed, so the files are moved one by one into a newly made folder. The status is
  // still "moved", this time with a count.
  OSTREL_TRY(r.moved_files, merge_dir_into(old_dir, new_dir));
  r.status = "moved";
  return r;
}

}  // namespace ostrel::exporting
