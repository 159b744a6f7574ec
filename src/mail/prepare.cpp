/*
 * Turns a list of photo ids into JPEG files ready to attach. It works in two phases: first all
 * catalog rows and develop states are read while the catalog is locked, then the files are
 * rendered one after another from that copy without the lock. Each call writes into a new folder
 * of its own, and any failure after that folder exists removes it, so a caller gets either the
 * complete list or an error. The rendering can be handed to a runner, but the function still waits
 * for its answer.
 */
#include "mail/prepare.h"

#include <cstdio>
#include <optional>

#include <fmt/core.h>

#include "catalog/catalog_state.h"
#include "catalog/database.h"
#include "core/disk_full.h"
#include "core/text.h"
#include "core/uuid.h"
#include "export/job.h"
#include "mail/lock.h"
#include "render/render.h"

namespace ostrel::mail {

namespace fs = std::filesystem;

namespace {

// Everything the rendering phase needs from the catalog, copied out so that it does not go back to
// the database. Both paths have already been through resolve_stored.
struct PhotoToPrepare {
  std::string id;
  std::string original_filename;
  std::optional<std::string> proxy_path;
  std::optional<std::string> raw_path;
  render::DevelopState develop;
};

// Makes a stored path usable: one that starts with a slash or backslash, or has a colon as second
// character ("C:..."), is kept; others are put under root, so "p/1.jpg" under "/cat" gives
// "/cat/p/1.jpg". NULL and empty both become nothing, which lets the caller move on to the next
// source.
std::optional<std::string> resolve_stored(const fs::path& root, const std::optional<std::string>& stored) {
  if (!stored || stored->empty()) return std::nullopt;
  const std::string& s = *stored;
  if (s[0] == '/' || s[0] == '\\' || (s.size() > 1 && s[1] == ':')) return utf8_lossy(s);
  return utf8_lossy((root / s).string());
}

// Only letters, digits, "-" and "_" of an id reach a file name.
std::string file_safe(std::string_view id) {
  std::string out;
  for (char c : id) {
    // isalnum is undefined for negative char values, hence the cast; the test against 0x80 keeps a
    // locale from letting other bytes in. Replacement is byte by byte: "a/1" gives "a_1", and a
    // two-byte letter gives two underscores.
    unsigned char u = static_cast<unsigned char>(c);
    out += (std::isalnum(u) || c == '-' || c == '_') && u < 0x80 ? c : '_';
  }
  return out;
}

void stdout_line(const std::string& text) {
  const std::string line = text + '\n';  // one write: never split by another thread's line
  std::fwrite(line.data(), 1, line.size(), stdout);
  // Shows the line at once even when stdout is a pipe or a file, where it would otherwise wait in
  // the buffer.
  std::fflush(stdout);
}

// Removes the preparation folders of earlier preparations once they are old.
void prune_old_preparations(const fs::path& root) {
  std::error_code ec;
  const auto limit = fs::file_time_type::clock::now() - kPreparationKeep;
  // A folder that cannot be examined or removed does not end the walk: increment sets ec anew
  // before the condition tests it.
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    // The root may hold other things; only directories named like the ones prepare_email_photos
    // creates are candidates.
    if (!it->is_directory(ec) || !is_uuid_text(it->path().filename().string())) continue;
    auto when = fs::last_write_time(it->path(), ec);
    if (!ec && when < limit) fs::remove_all(it->path(), ec);
  }
}

}  // namespace

// Only composes the path; nothing is created until a preparation starts.
fs::path email_folder() {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return tmp / "ostrel_email";
}

// Directories are dropped and only the last extension is replaced: "a/photo.v2.tif" gives
// "photo.v2.jpg" and "scan" gives "scan.jpg". The empty case returns early because
// replace_extension would turn it into ".jpg".
std::string attachment_name(std::string_view original_filename) {
  fs::path name = fs::path(std::string(original_filename)).filename();
  if (name.empty()) return "";
  name.replace_extension("jpg");
  return utf8_lossy(name.string());
}

// The answer follows the order of photo_ids. One unknown id or one failed rendering fails the
// whole call.
Result<std::vector<PreparedEmailPhoto>> prepare_email_photos(CatalogState& state,
                                                             const std::vector<std::string>& photo_ids,
                                                             const fs::path& root, const BlockingRunner& run) {
  if (photo_ids.empty()) return std::vector<PreparedEmailPhoto>{};
  std::vector<PhotoToPrepare> photos;
  {
    // Lives only to the end of this block, so the slow rendering below does not hold the catalog.
    OSTREL_TRY(auto open, lock_catalog(state));
    const fs::path catalog_root = open->config().root_path;
    for (const auto& id : photo_ids) {
      PhotoToPrepare p;
      p.id = id;
      auto stmt = open.db().prepare("SELECT original_filename, proxy_path, raw_path FROM photos WHERE id = ?1");
      if (!stmt) return fail(fmt::format("Photo {} non trouvée: {}", id, stmt.error()));
      if (auto b = stmt->bind(1, id); !b) return fail(fmt::format("Photo {} non trouvée: {}", id, b.error()));
      // Two failures are told apart here: the step itself went wrong, or it worked and found no
      // row.
      auto has = stmt->step();
      if (!has) return fail(fmt::format("Photo {} non trouvée: {}", id, has.error()));
      if (!*has) return fail(fmt::format("Photo {} non trouvée: {}", id, catalog::kNoRowsError));
      auto row = stmt->row();
      auto name = row.get<std::string>(0);
      // Two layers: the outer result says whether the column could be read, the inner optional
      // whether it was NULL.
      auto proxy = row.get<std::optional<std::string>>(1);
      auto raw = row.get<std::optional<std::string>>(2);
      if (!name || !proxy || !raw)
        return fail(fmt::format("Photo {} non trouvée: {}", id, !name ? name.error() : !proxy ? proxy.error() : raw.error()));
      p.original_filename = *name;
      p.proxy_path = resolve_stored(catalog_root, *proxy);
      p.raw_path = resolve_stored(catalog_root, *raw);
      // Unreadable adjustments do not stop the preparation: develop keeps its default-constructed
      // state and the reason goes to stdout.
      if (auto develop = render::load_photo_adjustments(open.db(), id)) {
        p.develop = std::move(*develop);
      } else {
        stdout_line(fmt::format("[Email] Erreur chargement ajustements pour {}: {}, utilisation des défauts", id,
                                develop.error()));
      }
      photos.push_back(std::move(p));
    }
  }

  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return fail(write_failure_text(ec, root, {}, fmt::format("Erreur création dossier temporaire: {}", ec.message())));
  prune_old_preparations(root);
  const fs::path folder = root / uuid_v4();
  // create_directory returns false without an error when the directory already exists. That is
  // refused too, because the clean-up below deletes the whole folder and must not hit another
  // preparation's files.
  if (!fs::create_directory(folder, ec) || ec)
    return fail(write_failure_text(
        ec, root, {}, fmt::format("Erreur création dossier temporaire: {}", ec ? ec.message() : "dossier déjà présent")));
  // Patients' photos in a shared temporary folder: readable by this user only.
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
  // Happens before any photo is written. A second error code is used for the removal so that ec
  // keeps the reason to report.
  if (ec) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return fail(fmt::format("Erreur création dossier temporaire: {}", ec.message()));
  }

  // One recipe serves all photos. The values set after make override those of the named recipe.
  exporting::ExportRecipe recipe = exporting::ExportRecipe::make("email_lab");
  recipe.quality = 85;
  recipe.scale_mode = exporting::ScaleMode::LongEdge;
  recipe.scale_value = 2048;
  recipe.sharpen_amount = 0;
  recipe.watermark_type = exporting::WatermarkType::None;

  auto render_all = [&]() -> Result<std::vector<PreparedEmailPhoto>> {
    // A full disk is told for the preparations' folder and the photo.
    std::vector<PreparedEmailPhoto> out;
    auto failed = [&folder](std::string text) -> Result<std::vector<PreparedEmailPhoto>> {
      std::error_code ignored;
      fs::remove_all(folder, ignored);  // nobody was told of these files
      return fail(std::move(text));
    };
    for (const auto& p : photos) {
      // The proxy is preferred and the raw file used only when no proxy is recorded; a recorded
      // proxy that is missing on disk is an error, not a reason to try the raw file.
      const std::optional<std::string>& source = p.proxy_path ? p.proxy_path : p.raw_path;
      if (!source) return failed(fmt::format("Aucun fichier source pour la photo {}", p.id));
      std::error_code st;
      auto status = fs::status(*source, st);
      if (st || !fs::exists(status)) return failed(fmt::format("Fichier source introuvable: {}", *source));
      const std::string name = attachment_name(p.original_filename);
      // The id keeps equal names apart: photos a1 and b2, both "IMG_0001.CR3", are written as
      // "a1_IMG_0001.jpg" and "b2_IMG_0001.jpg", while both attachments are called "IMG_0001.jpg".
      const fs::path output = folder / (file_safe(p.id) + "_" + name);
      stdout_line(fmt::format("[Email] Traitement photo {} -> {}", p.original_filename, output.string()));
      exporting::ExportJob job;
      job.source = *source;
      job.output = output;
      job.recipe = recipe;
      // Points into photos, which is not changed while the jobs run.
      job.adjustments = &p.develop.adjustments;
      job.transforms = &p.develop.transforms;
      if (auto written = exporting::process_photo_with_texts(job); !written)
        return failed(write_failure_text(written.error(), root, p.original_filename,
                                         fmt::format("Erreur traitement photo {}: {}", p.original_filename,
                                                     written.error())));
      out.push_back({utf8_lossy(output.string()), name});
    }
    return out;
  };
  // Stays empty until the job has run, which exposes a runner that reports success without calling
  // it.
  std::optional<Result<std::vector<PreparedEmailPhoto>>> answer;
  // Captures locals by reference, so a runner must not return while the job is still running.
  // Exceptions derived from std::exception are turned into an error here instead of crossing into
  // the runner's thread.
  auto job = [&answer, &render_all, &folder] {
    try {
      answer = render_all();
    } catch (const std::exception& e) {
      std::error_code ignored;
      fs::remove_all(folder, ignored);
      answer = fail(fmt::format("Erreur thread traitement: {}", e.what()));
    }
  };
  if (!run) {
    job();
  } else if (auto ran = run(job); !ran || !answer) {
    // Also reached when the job finished but the runner reports a failure: the answer is then
    // dropped and its files go with it.
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return fail(fmt::format("Erreur thread traitement: {}", ran ? "tâche non exécutée" : ran.error()));
  }
  return std::move(*answer);
}

}  // namespace ostrel::mail
