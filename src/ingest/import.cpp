// The import run: set-up under the catalog lock, the per-file pipeline on
// worker threads, the inserts in the order the files were given, the
// clean-up and the summary.
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "sessions/capture_guide.h"
#include "catalog/catalog_state.h"
#include "catalog/crash_point.h"
#include "catalog/transaction.h"
#include "core/atomic_file.h"
#include "core/disk_full.h"
#include "core/log.h"
#include "core/uuid.h"
#include "ingest/ingest.h"
#include "ingest/internal.h"
#include "lib/app.h"
#include "settings/proxy_settings.h"

namespace ostrel::ingest {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "ostrel_lib::ingest::commands";

// Removes what the downloads of an import left in the working folder: each
// download lies in a sub-folder of its own.
void clean_downloads(const std::vector<fs::path>& downloads, const fs::path& working) {
  for (const auto& file : downloads) {
    std::error_code ec;
    fs::path parent = file.parent_path();
    if (!parent.empty() && parent != working) {
      fs::remove_all(parent, ec);
      if (ec) log::error(kTarget, "[Cleanup] Impossible de supprimer le dossier {}: {}", parent.string(), ec.message());
    } else {
      fs::remove(file, ec);
      if (ec) log::error(kTarget, "[Cleanup] Impossible de supprimer {}: {}", file.string(), ec.message());
    }
  }
}

// "SELECT patient_id, deleted_at FROM sessions WHERE id = ?1" and its rules.
Status check_import_target(catalog::Database& db, std::string_view session_id, std::string_view patient_id) {
  OSTREL_TRY(auto stmt, db.prepare("SELECT patient_id, deleted_at FROM sessions WHERE id = ?1"));
  OSTREL_CHECK(stmt.bind_all(session_id));
  OSTREL_TRY(bool found, stmt.step());
  if (!found) return {};
  auto row = stmt.row();
  if (!row.is_null(1)) {
    log::error(kTarget, "[Import] Séance {} supprimée : import refusé", session_id);
    return fail("La séance ouverte a été supprimée : photo non rangée");
  }
  OSTREL_TRY(auto owner, row.get<std::string>(0));
  if (owner != patient_id) {
    log::error(kTarget, "[Import] Séance {} du patient {}, import demandé pour le patient {} : refusé", session_id,
               owner, patient_id);
    return fail("La séance ouverte n'appartient pas à ce patient : photo non rangée");
  }
  return {};
}

struct SetUp {
  fs::path catalog_folder;
  fs::path session_folder;
  std::vector<std::string> hashes;
  std::function<std::string(std::string_view)> to_relative;
  std::function<fs::path(std::string_view)> resolve;
};

Result<SetUp> set_up(CatalogState& state, const ImportRequest& req) {
  OSTREL_TRY(auto open, lock_open_catalog(state));
  SetUp s;
  auto config = open->config();
  s.catalog_folder = config.root_path;
  s.session_folder = config.session_media_path(req.patient_id, req.session_id);
  s.to_relative = [config](std::string_view p) { return config.to_relative_str(p); };
  s.resolve = [config](std::string_view stored) { return config.resolve(stored); };
  OSTREL_CHECK(open.db().query_each(
      "SELECT raw_content_hash FROM photos WHERE session_id = ? AND raw_content_hash IS NOT NULL",
      [&](const catalog::Row& row) -> Status {
        OSTREL_TRY(auto h, row.get<std::string>(0));
        s.hashes.push_back(std::move(h));
        return {};
      },
      req.session_id));
  log::info(kTarget, "[Import] {} hash existants dans cette session pour détection doublons", s.hashes.size());
  OSTREL_CHECK(check_import_target(open.db(), req.session_id, req.patient_id));
  if (auto made = open->create_session_directories(req.patient_id, req.session_id); !made)
    return fail("Erreur création dossiers session: " + made.error());
  // A new session gets the status every new session starts with: the
  // schema accepts only 'draft', 'completed' and 'archived', and OR IGNORE
  // would drop a row it refuses without a word (every photo insert would
  // then fail on the missing session).
  auto inserted = open.db().execute(
      "INSERT OR IGNORE INTO sessions (id, patient_id, title, status, sync_status, captured_at, created_at) "
      "VALUES (?1, ?2, ?3, 'draft', 'pending', datetime('now'), datetime('now'))",
      req.session_id, req.patient_id, "Session importée");
  if (!inserted) return fail("Erreur création session en base: " + inserted.error());
  auto present = open.db().query_optional<std::int64_t>("SELECT 1 FROM sessions WHERE id = ?1", req.session_id);
  if (!present) return fail("Erreur création session en base: " + present.error());
  if (!*present) return fail("Erreur création session en base: la séance n'a pas pu être créée");
  log::info(kTarget, "[Import] Session {} vérifiée en base", req.session_id);
  return s;
}

Status insert_photo(catalog::Database& db, const IngestResult& r, const SetUp& s) {
  auto changed = db.execute(
      "INSERT INTO photos (id, session_id, raw_path, proxy_path, thumb_path, sha256_proxy, original_filename, "
      "mime_type, byte_size, width, height, original_width, original_height, orientation, captured_at_exif, "
      "exif_json, pick_status, rating, is_duplicate, duplicate_of, sync_status, raw_content_hash) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, 'pending', 0, ?17, ?18, "
      "'pending', ?19)",
      r.id, r.session_id, s.to_relative(r.raw_path), s.to_relative(r.proxy_path), s.to_relative(r.thumb_path),
      r.sha256_proxy, r.original_filename, r.mime_type, static_cast<std::int64_t>(r.byte_size),
      static_cast<std::int32_t>(r.width), static_cast<std::int32_t>(r.height), r.original_width, r.original_height,
      r.orientation, r.captured_at_exif, r.exif_json, 0, nullptr, r.raw_content_hash);
  if (!changed) return fail(changed.error());
  return {};
}

// Whether the session already holds this content (photos in the trash
// included): another import may have inserted it since the set-up.
Result<bool> hash_in_session(catalog::Database& db, std::string_view session_id, std::string_view hash) {
  OSTREL_TRY(auto found, db.query_optional<std::int64_t>(
                             "SELECT 1 FROM photos WHERE session_id = ?1 AND raw_content_hash = ?2 LIMIT 1",
                             session_id, hash));
  return found.has_value();
}

// The photos of the session that hold this content, with their originals.
struct HeldOriginal {
  std::string photo_id;
  std::string raw_path;  // as stored
  std::int64_t byte_size = 0;
};

Result<std::vector<HeldOriginal>> originals_of(catalog::Database& db, std::string_view session_id,
                                               std::string_view hash) {
  std::vector<HeldOriginal> held;
  OSTREL_CHECK(db.query_each(
      "SELECT id, raw_path, byte_size FROM photos WHERE session_id = ?1 AND raw_content_hash = ?2",
      [&](const catalog::Row& row) -> Status {
        HeldOriginal h;
        OSTREL_TRY(h.photo_id, row.get<std::string>(0));
        OSTREL_TRY(auto raw, row.get<std::optional<std::string>>(1));
        OSTREL_TRY(auto size, row.get<std::optional<std::int64_t>>(2));
        h.raw_path = raw.value_or("");
        h.byte_size = size.value_or(0);
        held.push_back(std::move(h));
        return {};
      },
      session_id, hash));
  return held;
}

// Whether a stored original is still the content its row names: its size
// first (the content's, `size` bytes), then its hash.
bool original_is_whole(const fs::path& file, std::uint64_t size, std::string_view hash) {
  std::error_code ec;
  const auto on_disk = fs::file_size(file, ec);
  if (ec || on_disk != size) return false;
  auto h = calculate_blake3(file);
  return h && *h == hash;
}

// Puts the new copy of an original (staged by the pipeline) in the place of
// a stored original that no longer matches its row, and gives the row the
// content's size. The catalog lock is held; the row is read again first.
Status repair_original(catalog::Database& db, IngestResult& r, const HeldOriginal& held, const SetUp& s) {
  OSTREL_TRY(auto still, db.query_optional<std::string>(
                             "SELECT raw_path FROM photos WHERE id = ?1 AND raw_content_hash = ?2", held.photo_id,
                             r.raw_content_hash));
  if (!still || *still != held.raw_path) return fail("la photo a changé entre-temps");
  auto staged = std::find_if(r.staged.begin(), r.staged.end(),
                             [&](const auto& f) { return f.second == r.raw_path; });
  if (staged == r.staged.end()) return fail("copie absente");
  const fs::path target = s.resolve(held.raw_path);
  std::error_code ec;
  fs::rename(fs::path(staged->first), target, ec);
  if (ec)
    return fail(write_failure_text(ec, s.catalog_folder, r.original_filename,
                                   fmt::format("Mise en place de {} impossible: {}", target.string(), ec.message())));
  r.staged.erase(staged);
  if (auto flushed = flush_to_disk(target.parent_path()); !flushed)
    return fail(disk_full_for(flushed.error(), s.catalog_folder, r.original_filename));
  if (held.byte_size != static_cast<std::int64_t>(r.byte_size))
    OSTREL_CHECK(db.execute("UPDATE photos SET byte_size = ?1 WHERE id = ?2", static_cast<std::int64_t>(r.byte_size),
                            held.photo_id));
  return {};
}

// Runs process_file over the files on worker threads, at most `window`
// files ahead of the consumer, and hands the outcomes out in file order.
class ParallelFiles {
 public:
  using Outcome = IngestOutcome<IngestResult>;

  // `spare_cores`: fewer files than the workers the import could use, so
  // each file's independent steps run side by side.
  ParallelFiles(const IngestPipeline& pipeline, const std::vector<fs::path>& files, const std::string& session_id,
                const fs::path& session_folder, const std::vector<std::string>& hashes, unsigned workers,
                bool spare_cores)
      : spare_cores_(spare_cores),
        pipeline_(pipeline),
        files_(files),
        session_id_(session_id),
        session_folder_(session_folder),
        hashes_(hashes),
        outcomes_(files.size()),
        window_(workers * 2) {
    for (unsigned w = 0; w < workers && !files.empty(); ++w) threads_.emplace_back([this] { work(); });
  }

  ~ParallelFiles() { stop(); }

  // Waits for the outcome of file i (taken in increasing order).
  Outcome take(std::size_t i) {
    std::unique_lock lk(mutex_);
    consumed_ = i;
    wake_workers_.notify_all();
    done_.wait(lk, [&] { return outcomes_[i].has_value(); });
    Outcome out = std::move(*outcomes_[i]);
    outcomes_[i].reset();
    consumed_ = i + 1;
    wake_workers_.notify_all();
    return out;
  }

  // Stops handing out work, waits for the files in progress and removes
  // every file written for outcomes that were not taken.
  void stop() {
    {
      std::lock_guard lk(mutex_);
      stopping_ = true;
      wake_workers_.notify_all();
    }
    threads_.clear();
    for (auto& o : outcomes_)
      if (o && o->has_value()) remove_result_files(**o);
    outcomes_.clear();
  }

 private:
  void work() {
    for (;;) {
      std::size_t i;
      {
        std::unique_lock lk(mutex_);
        wake_workers_.wait(lk, [&] { return stopping_ || next_ >= files_.size() || next_ < consumed_ + window_; });
        if (stopping_ || next_ >= files_.size()) return;
        i = next_++;
      }
      Outcome out = run_one(files_[i]);
      std::lock_guard lk(mutex_);
      if (stopping_) {
        if (out) remove_result_files(*out);
        continue;
      }
      outcomes_[i] = std::move(out);
      done_.notify_all();
    }
  }

  Outcome run_one(const fs::path& file) {
    try {
      return pipeline_.process_file(file, session_id_, session_folder_, hashes_, spare_cores_);
    } catch (const std::exception& e) {
      return std::unexpected(IngestError{IngestError::Kind::Image, e.what()});
    }
  }

  const bool spare_cores_;
  const IngestPipeline& pipeline_;
  const std::vector<fs::path>& files_;
  const std::string& session_id_;
  const fs::path& session_folder_;
  const std::vector<std::string>& hashes_;

  std::mutex mutex_;
  std::condition_variable wake_workers_;
  std::condition_variable done_;
  std::vector<std::optional<Outcome>> outcomes_;
  std::size_t next_ = 0;
  std::size_t consumed_ = 0;
  std::size_t window_;
  bool stopping_ = false;
  std::vector<std::jthread> threads_;
};

OrderedJson summary_payload(const ImportRequest& req, const Collection& c, std::size_t imported,
                            std::size_t duplicates) {
  std::size_t total = c.files.size();
  std::size_t errors = total > imported ? total - imported : 0;
  errors = errors > duplicates ? errors - duplicates : 0;
  std::set<std::string> labels;
  for (const auto& s : c.skipped) labels.insert(s.label);
  std::vector<std::string> first_names;
  for (std::size_t i = 0; i < c.skipped.size() && i < 5; ++i) first_names.push_back(c.skipped[i].name);
  OrderedJson j;
  j["duplicates"] = duplicates;
  j["errors"] = errors;
  j["imported"] = imported;
  j["session_id"] = req.session_id;
  j["skipped"] = c.skipped.size();
  j["skippedExtensions"] = std::vector<std::string>(labels.begin(), labels.end());
  j["skippedFiles"] = first_names;
  j["total"] = total;
  return j;
}

Result<std::vector<PhotoDonePayload>> run_import(const ImportRequest& req, const ImportContext& ctx,
                                                 const IngestConfig& config, Collection& collection) {
  auto setup = set_up(*ctx.catalog, req);
  if (!setup) {
    clean_downloads(collection.downloads, ctx.working_folder);
    return std::unexpected(setup.error());
  }

  IngestPipeline pipeline(config, ctx.working_folder);
  if (req.acquisition_method && settings::orientation_override_applies_to(*req.acquisition_method)) {
    if (auto capture = settings::load_capture_settings(ctx.config_dir)) {
      pipeline.with_capture_settings(std::move(*capture));
      pipeline.acquisition_method = *req.acquisition_method;
      log::info(kTarget, "[Import] Capture settings chargés pour méthode: {}", *req.acquisition_method);
    }
  }

  const auto& files = collection.files;
  const std::size_t n = files.size();
  log::info(kTarget, "[Import] {} fichiers trouvés à importer", n);
  {
    OrderedJson start;
    start["session_id"] = req.session_id;
    start["total"] = n;
    emit_event(ctx.emit, "ingest:import_start", start);
  }

  std::vector<std::string> hashes = setup->hashes;
  std::set<std::string> inserted_hashes;  // this run's photos: their originals were just checked
  std::vector<PhotoDonePayload> results;
  std::size_t duplicates = 0;
  const unsigned workers = worker_count(ctx.workers, n);
  ParallelFiles work(pipeline, files, req.session_id, setup->session_folder, setup->hashes, workers,
                     worker_count(ctx.workers, std::numeric_limits<std::size_t>::max()) > workers);

  for (std::size_t i = 0; i < n; ++i) {
    std::string task_id = uuid_v4();
    std::string name = display_name(files[i]);
    log::info(kTarget, "[Import] Traitement {}/{}: {}", i + 1, n, name);
    float pct = static_cast<float>(i) / static_cast<float>(n) * 100.0f;
    emit_event(ctx.emit, "ingest:progress",
               to_json(ProgressPayload{task_id, name, "processing",
                                       static_cast<std::uint8_t>(std::clamp(pct, 0.0f, 255.0f))}));

    auto outcome = work.take(i);
    if (!outcome) {
      // A full disk is told for the catalog's folder.
      auto text = disk_full_for(outcome.error().text(), setup->catalog_folder, name);
      log::error(kTarget, "[Import] Erreur pour {}: {}", name, text);
      emit_event(ctx.emit, "ingest:error", to_json(ErrorPayload{task_id, name, text}));
      continue;
    }
    IngestResult& r = *outcome;
    log::info(kTarget, "[Import] Succès: {} -> {}", name, r.proxy_path);

    // Hashes of the set-up, and of this run's earlier files.
    if (!r.is_duplicate) {
      if (auto it = std::find(hashes.begin(), hashes.end(), r.raw_content_hash); it != hashes.end()) {
        r.is_duplicate = true;
        r.duplicate_of = *it;
      }
    }

    // A photo already held whose stored original no longer matches its row
    // (cut short by a full disk or a power cut under an earlier release,
    // damaged since) takes this copy in its place rather than staying
    // beside a new row. Only the matching photos' originals are read.
    auto repair_held = [&] {
      if (inserted_hashes.contains(r.raw_content_hash)) return;
      auto open = lock_open_catalog(*ctx.catalog);
      if (!open) return;
      auto held = originals_of(open->db(), req.session_id, r.raw_content_hash);
      open->release();
      if (!held) return;
      for (const auto& h : *held) {
        if (h.raw_path.empty() || original_is_whole(setup->resolve(h.raw_path), r.byte_size, r.raw_content_hash))
          continue;
        auto again = lock_open_catalog(*ctx.catalog);
        if (!again) return;
        auto repaired = repair_original(again->db(), r, h, *setup);
        again->release();
        if (!repaired) {
          log::error(kTarget, "[Import] Original de la photo {} abîmé, remplacement impossible depuis {}: {}",
                     h.photo_id, name, repaired.error());
          return;
        }
        log::warn(kTarget, "[Import] Original de la photo {} abîmé sur le disque : remplacé par la copie de {}",
                  h.photo_id, name);
        return;
      }
    };
    auto report_duplicate = [&] {
      repair_held();
      remove_result_files(r);
      log::info(kTarget, "[Import] Doublon détecté et ignoré: {}", name);
      OrderedJson dup;
      dup["duplicate_of"] = r.duplicate_of ? OrderedJson(*r.duplicate_of) : OrderedJson(nullptr);
      dup["filename"] = name;
      emit_event(ctx.emit, "ingest:duplicate", dup);
      ++duplicates;
    };
    if (r.is_duplicate) {
      report_duplicate();
      continue;
    }

    auto open = lock_open_catalog(*ctx.catalog);
    if (!open) {
      remove_result_files(r);
      work.stop();
      clean_downloads(collection.downloads, ctx.working_folder);
      return std::unexpected(open.error());
    }
    auto& db = open->db();
    auto already = hash_in_session(db, req.session_id, r.raw_content_hash);
    if (already && *already) {
      open->release();
      r.is_duplicate = true;
      r.duplicate_of = r.raw_content_hash;
      report_duplicate();
      continue;
    }
    // The row and the files' move into place make one step: a kill before
    // the commit leaves files that no row names, which the next opening of
    // the catalog removes.
    Status inserted = already ? catalog::run_transaction(db, [&]() -> Status {
      OSTREL_CHECK(insert_photo(db, r, *setup));
      OSTREL_CHECK(place_result_files(r));
      catalog::crash_point("import.placed_before_commit");
      return {};
    })
                              : Status(std::unexpected(already.error()));
    if (!inserted) {
      log::error(kTarget, "[Import] Erreur insertion DB pour {}: {}", name, inserted.error());
      const bool full = is_disk_full_text(inserted.error());
      emit_event(ctx.emit, "ingest:error",
                 to_json(ErrorPayload{task_id, name,
                                      full ? disk_full_text(setup->catalog_folder, name)
                                           : "Erreur insertion DB: " + inserted.error()}));
      open->release();
      remove_result_files(r);
      continue;
    }

    PhotoDonePayload done;
    if (ctx.guide) {
      auto slot = capture_guide::assign_new_photo(*ctx.guide, db, req.session_id, r.id);
      if (!slot) {
        log::info(kTarget, "[Import] Affectation au slot impossible pour {}: {}", name, slot.error());
      } else if (*slot) {
        log::info(kTarget, "[Import] Photo {} → slot {} « {} »", r.id, (*slot)->position + 1, (*slot)->step_name);
        done.scenario_step_id = (*slot)->step_id;
        done.scenario_step_name = (*slot)->step_name;
        done.scenario_step_position = (*slot)->position;
      }
    }
    open->release();
    log::info(kTarget, "[Import] Photo insérée en DB: {}", r.id);
    hashes.push_back(r.raw_content_hash);
    inserted_hashes.insert(r.raw_content_hash);

    done.id = r.id;
    done.session_id = req.session_id;
    done.filename = r.original_filename;
    done.proxy_path = r.proxy_path;
    done.thumb_path = r.thumb_path;
    done.width = static_cast<std::int32_t>(r.width);
    done.height = static_cast<std::int32_t>(r.height);
    done.exif_json = r.exif_json;
    emit_event(ctx.emit, "ingest:done", to_json(done));
    results.push_back(std::move(done));
  }
  work.stop();

  clean_downloads(collection.downloads, ctx.working_folder);
  emit_event(ctx.emit, "ingest:import_complete", summary_payload(req, collection, results.size(), duplicates));
  return results;
}

}  // namespace

Result<fs::path> prepare_working_folder(const fs::path& wanted) {
  // The downloads of camera photos pass through here: the folder is this
  // user's alone (0700). One that another user made, or a link planted in
  // its place, is not used; this user's own sibling folder is.
  auto usable = [](const fs::path& p) -> Result<bool> {
    std::error_code ec;
    fs::create_directories(p, ec);
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return fail(ec ? ec.message() : std::error_code(errno, std::generic_category()).message());
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
    if ((st.st_mode & 07777) != 0700) ::chmod(p.c_str(), 0700);
    return true;
  };
  OSTREL_TRY(bool own, usable(wanted));
  if (own) return wanted;
  fs::path mine = wanted;
  mine += "-" + std::to_string(::geteuid());
  OSTREL_TRY(bool own_sibling, usable(mine));
  if (own_sibling) return mine;
  return fail(fmt::format("{} appartient à un autre utilisateur", mine.string()));
}

unsigned worker_count(unsigned wanted, std::size_t files) {
  unsigned n = wanted;
  if (n == 0) {
    n = std::thread::hardware_concurrency();
    if (n == 0) n = 2;
    n = std::clamp(n / 2, 1u, 4u);
  }
  return static_cast<unsigned>(std::min<std::size_t>(n, std::max<std::size_t>(files, 1)));
}

bool is_safe_id(std::string_view id) {
  if (id.empty() || id.size() > 255 || id == "." || id == "..") return false;
  for (unsigned char c : id)
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  return true;
}

fs::path default_working_folder() {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return tmp / "ostrel_import";
}

IngestConfig config_from_settings(const fs::path& config_dir) {
  IngestConfig c;
  if (auto proxy = settings::load_proxy_config(config_dir)) {
    c.proxy_max_size = proxy->proxy_max_size;
    c.proxy_quality = proxy->proxy_quality;
    c.thumbnail_size = 512;
    c.thumbnail_quality = 75;
  }
  return c;
}

ImportContext import_context(App& app, CatalogState& catalog) {
  ImportContext ctx;
  ctx.catalog = &catalog;
  ctx.guide = app.state().try_get<CaptureGuideState>().get();
  ctx.emit = [&app](std::string_view name, const OrderedJson& payload) { app.emit(name, payload); };
  ctx.config_dir = app.folders().config;
  ctx.working_folder = default_working_folder();
  return ctx;
}

Result<std::vector<PhotoDonePayload>> import_files(const ImportRequest& req, const ImportContext& ctx) {
  // The ids become folder names: refuse anything but one plain name before
  // a single file is written.
  if (!is_safe_id(req.patient_id)) return fail("Identifiant de patient invalide : un nom de dossier simple est attendu");
  if (!is_safe_id(req.session_id)) return fail("Identifiant de séance invalide : un nom de dossier simple est attendu");
  if (!ctx.catalog) return fail(std::string(kCatalogNotOpen));

  IngestConfig config = config_from_settings(ctx.config_dir);

  auto working = prepare_working_folder(ctx.working_folder);
  if (!working) {
    log::warn(kTarget, "[Import] ⚠️ Impossible de créer le dossier temporaire: {}", working.error());
    return fail("Impossible de créer le dossier temporaire: " + working.error());
  }
  ImportContext run_ctx = ctx;
  run_ctx.working_folder = *working;

  Collection collection = collect_sources(req.paths, req.recursive, run_ctx.working_folder, ctx.retry, ctx.emit);
  return run_import(req, run_ctx, config, collection);
}

}  // namespace ostrel::ingest
