// Starting an export.
#include "export/start.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include <fmt/format.h>

#include "catalog/catalog_state.h"
#include "catalog/database.h"
#include "core/text.h"
#include "settings/pdf_export_settings.h"
#include "settings/proxy_settings.h"
#include "step_placeholder/step_placeholder.h"

namespace ostrel::exporting {
namespace fs = std::filesystem;

namespace {

// What one picture needs until its queue items are built. A catalogue photo and an empty scenario
// slot both end up in this shape, so the later steps only have to ask `placeholder` when the
// difference matters.
struct PhotoRecord {
  std::string id;
  std::string name;
  std::optional<std::string> proxy;
  std::optional<std::string> original;
  std::optional<std::string> label;
  bool placeholder = false;
};

// Works on the text alone, so a leading backslash or a drive such as "C:\a.jpg" counts as absolute
// on every platform, while "proxies/a.jpg" does not.
bool absolute_text(std::string_view p) {
  return (!p.empty() && (p[0] == '/' || p[0] == '\\')) || (p.size() >= 2 && p[1] == ':');
}

// Builds the inside of an SQL IN list: 3 gives "?,?,?" and 0 gives an empty string. The count must
// equal the number of texts later passed to bind_texts.
std::string placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
  return out;
}

void say(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string trim(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || (c >= 9 && c <= 13); };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Binds every text of `values` to the statement, from index 1.
Status bind_texts(catalog::Statement& stmt, const std::vector<std::string>& values) {
  // Parameters are numbered from 1 in SQL, hence the shift from the vector index.
  for (std::size_t i = 0; i < values.size(); ++i) OSTREL_CHECK(stmt.bind(static_cast<int>(i + 1), values[i]));
  return {};
}

}  // namespace

// Works in stages: settle the folder, read everything from the catalogue under its lock, release
// it, then append to the queue under the queue's lock and start the runner. Each failure return
// comes before the first item is appended, so a failed call leaves the queue as it was.
Result<std::vector<std::string>> export_start(const StartContext& ctx, const ExportStartInput& in) {
  std::optional<ExportRecipe> ad_hoc;
  if (in.settings) ad_hoc = in.settings->to_recipe();

  std::string output_folder = in.output_folder;
  if (in.send_to_device) {
    // Tested before the outbox is asked for a batch, so a refused request prepares nothing.
    if (ad_hoc && ad_hoc->format == ExportFormat::Original)
      return fail("« Fichier d'origine » ne s'envoie pas au téléphone : choisissez JPEG");
    if (!ctx.outbox) return fail(std::string(kDeliveryUnsupported));
    // For a device the prepared batch folder replaces the folder the caller gave.
    OSTREL_TRY(auto batch, ctx.outbox->prepare(in.send_to_device->device_id, in.send_to_device->batch_id));
    output_folder = utf8_lossy(batch.string());
  }

  auto locked = lock_open_catalog(*ctx.catalog);
  if (!locked) {
    // The "not open" error is passed on word for word, while other lock errors get a prefix.
    if (locked.error() == kCatalogNotOpen) return fail(locked.error());
    return fail(fmt::format("Lock error: {}", locked.error()));
  }
  auto& cat = *locked;
  catalog::Database& db = cat.db();
  // Copied, because it is still needed for the run settings after the catalogue lock is released.
  const fs::path db_path = cat->config().db_path;
  const auto config = cat->config();

  // Photos.
  std::map<std::string, PhotoRecord> records;
  if (!in.photo_ids.empty()) {
    // The label is the scenario step's name when there is one, otherwise the custom label's text.
    // The left joins keep photos that have neither.
    auto stmt = db.prepare(fmt::format(
        "SELECT p.id, p.original_filename, p.proxy_path, p.raw_path, COALESCE(st.name, cl.label_text) "
        "FROM photos p LEFT JOIN shooting_scenario_steps st ON st.id = p.scenario_step_id "
        "LEFT JOIN custom_labels cl ON cl.id = p.label_id WHERE p.id IN ({})",
        placeholders(in.photo_ids.size())));
    if (!stmt) return fail(fmt::format("SQL error: {}", stmt.error()));
    if (auto st = bind_texts(*stmt, in.photo_ids); !st) return fail(fmt::format("Query error: {}", st.error()));
    for (;;) {
      auto has = stmt->step();
      if (!has || !*has) break;
      auto row = stmt->row();
      auto id = row.get<std::string>(0);
      auto name = row.get<std::optional<std::string>>(1);
      auto proxy = row.get<std::optional<std::string>>(2);
      auto raw = row.get<std::optional<std::string>>(3);
      auto label = row.get<std::optional<std::string>>(4);
      // These tests are about columns that could not be read. A plain NULL passes them and is
      // dealt with field by field below.
      if (!id || !name || !proxy || !raw || !label) continue;
      PhotoRecord r;
      r.id = *id;
      r.name = name->value_or("");
      // A relative proxy path is taken from the catalogue root, an absolute one is kept. NULL and
      // empty text both leave `proxy` unset.
      if (*proxy && !(*proxy)->empty())
        r.proxy = utf8_lossy(absolute_text(**proxy) ? **proxy : (config.root_path / **proxy).string());
      if (*raw && !(*raw)->empty()) r.original = utf8_lossy(config.resolve(**raw).string());
      r.label = *label;
      records[r.id] = std::move(r);
    }
  }
  // Empty scenario slots.
  for (const auto& entry : in.photo_ids) {
    if (entry.rfind("missing:", 0) != 0) continue;
    // The search starts at 8, the length of "missing:". In "missing:abc:step7" the second colon is
    // at 11, so the step id is "step7". Everything after that colon belongs to the id, further
    // colons included.
    const std::size_t second = entry.find(':', 8);
    if (second == std::string::npos) continue;
    const std::string step_id = entry.substr(second + 1);
    std::string name = "Vue manquante";
    // Three layers are checked: the query worked, a row was found, and its name is not NULL. If
    // one fails, the default name stays.
    if (auto n = db.query_optional<std::optional<std::string>>(
            "SELECT name FROM shooting_scenario_steps WHERE id = ?1", step_id);
        n && *n && **n)
      name = ***n;
    auto path = step_placeholder::placeholder_file(ctx.cache_dir, step_id, name, 1600, 1067);
    if (!path) {
      // Only this slot is dropped; the rest of the export goes on.
      say(fmt::format("[ExportQueue] image de slot vide impossible ({}) : {}", entry, path.error()));
      continue;
    }
    PhotoRecord r;
    // The record keeps the whole "missing:…" entry as its id, so the lookup by requested id below
    // finds it like a photo.
    r.id = entry;
    r.name = fmt::format("Vue manquante - {}.jpg", name);
    r.proxy = utf8_lossy(path->string());
    r.label = name;
    r.placeholder = true;
    records[r.id] = std::move(r);
  }
  // Restores the order of the request, which the IN query does not promise. Erasing each record
  // once used means a repeated id is exported once: a, b, a gives a, b. Ids without a record are
  // left out.
  std::vector<PhotoRecord> photos;
  for (const auto& id : in.photo_ids) {
    auto it = records.find(id);
    if (it == records.end()) continue;
    photos.push_back(std::move(it->second));
    records.erase(it);
  }

  // Recipes.
  std::vector<std::pair<std::string, std::string>> recipes;
  // Settings sent with the request win over `recipe_ids`, which are then not read.
  if (ad_hoc) {
    recipes.emplace_back(ad_hoc->id, ad_hoc->name);
  } else if (!in.recipe_ids.empty()) {
    auto stmt =
        db.prepare(fmt::format("SELECT id, name FROM export_recipes WHERE id IN ({})", placeholders(in.recipe_ids.size())));
    if (!stmt) return fail(fmt::format("SQL error: {}", stmt.error()));
    if (auto st = bind_texts(*stmt, in.recipe_ids); !st) return fail(fmt::format("Query error: {}", st.error()));
    for (;;) {
      auto has = stmt->step();
      if (!has) return fail(fmt::format("Query error: {}", has.error()));
      if (!*has) break;
      auto id = stmt->row().get<std::string>(0);
      auto name = stmt->row().get<std::string>(1);
      if (id && name) recipes.emplace_back(*id, *name);
    }
  }

  // Develop states.
  auto proxy = settings::load_proxy_config(ctx.config_dir);
  // If the proxy settings cannot be loaded, originals are not allowed as a source.
  const bool allow_original = proxy && proxy->export_source == settings::ExportSourceMode::Auto;
  // Runs parallel to `photos`: states[i] belongs to photos[i]. Placeholders and photos whose
  // adjustments fail to load keep a default state and are still exported.
  std::vector<render::DevelopState> states(photos.size());
  for (std::size_t i = 0; i < photos.size(); ++i) {
    if (photos[i].placeholder) continue;
    auto state = render::load_photo_adjustments(db, photos[i].id);
    if (!state) {
      say(fmt::format("[ExportQueue] Erreur chargement ajustements pour {}: {}", photos[i].id, state.error()));
      continue;
    }
    render::resolve_export_source(db, photos[i].id, photos[i].original, state->transforms, allow_original);
    states[i] = std::move(*state);
  }
  // `cat` and `db` must not be used below this point. Releasing here also means the catalogue and
  // queue locks are not held together.
  locked->release();

  // Per-photo options.
  std::map<std::string, const PhotoAnonymizeInput*> anonymize;
  if (in.anonymize)
    for (const auto& a : *in.anonymize) anonymize[a.photo_id] = &a;
  // 0.85 when not given; a value such as 1.4 becomes 1.0.
  const float strength = std::clamp(in.anonymize_strength.value_or(0.85f), 0.0f, 1.0f);
  std::map<std::string, const PhotoDrawingsInput*> drawings;
  if (in.drawings)
    for (const auto& d : *in.drawings)
      if (!d.shapes.empty()) drawings[d.photo_id] = &d;

  // One object shared by all items of this run, so a later change to it would show in each of
  // them.
  auto run_settings = std::make_shared<ExportRunSettings>();
  run_settings->output_folder = output_folder;
  run_settings->db_path = db_path;
  // A device export uses "add_suffix" whatever the caller asked for; otherwise the default is
  // "overwrite".
  run_settings->existing_files = in.send_to_device ? "add_suffix" : in.existing_files.value_or("overwrite");
  run_settings->watermark = in.watermark;
  // A blank template counts as none. Trimming is only for the test, and the template is stored
  // with its spaces.
  if (in.naming_template && !trim(*in.naming_template).empty()) run_settings->naming_template = in.naming_template;
  run_settings->numbering = in.numbering;

  std::vector<std::string> ids;
  {
    // Held for the whole loop, so other holders of this lock see all the new items or none, and
    // the run's items stay next to each other.
    auto guard = ctx.queue->items.lock();
    if (!guard) return fail(fmt::format("Lock error: {}", guard.error()));
    for (std::size_t i = 0; i < photos.size(); ++i) {
      const PhotoRecord& p = photos[i];
      const auto& t = states[i].transforms;
      // The preferred source comes first and the other is the fallback. With source_is_raw set but
      // no original, the proxy is used; with neither, the bare file name stands in.
      std::optional<std::string> first = t.source_is_raw ? p.original : p.proxy;
      std::optional<std::string> second = t.source_is_raw ? p.proxy : p.original;
      const std::string path = first ? *first : second ? *second : p.name;
      // Photos are the outer loop: 2 photos and 3 recipes give 6 items, the first photo's three
      // first.
      for (const auto& [recipe_id, recipe_name] : recipes) {
        auto item = ExportQueueItem::with_adjustments(p.id, p.name, path, recipe_id, recipe_name,
                                                      states[i].adjustments, states[i].transforms);
        item.raw_path = p.original;
        item.photo_label = p.label;
        if (auto a = anonymize.find(p.id); a != anonymize.end() && a->second->anonymize) {
          render::AnonymizeReq req;
          req.strength = strength;
          // Manual regions replace the eye regions. `regions` is then set to an empty list, which
          // differs from leaving it unset, as the other branch may do.
          if (!a->second->manual_regions.empty()) {
            req.manual_regions = a->second->manual_regions;
            req.regions = std::vector<render::NormRect>{};
          } else {
            req.regions = a->second->eye_regions;
          }
          item.anonymize = std::move(req);
        }
        if (in.image_texts) item.image_texts = in.image_texts->for_photo(p.id);
        item.ad_hoc_recipe = ad_hoc;
        if (auto d = drawings.find(p.id); d != drawings.end()) item.drawings = d->second->shapes;
        item.run_settings = run_settings;
        // The id has to be copied before the item is moved into the queue.
        ids.push_back(item.id);
        (**guard).push_back(std::move(item));
      }
    }
  }

  RunnerInputs runner;
  runner.queue = ctx.queue;
  runner.events = ctx.events;
  runner.output_folder = run_settings->output_folder;
  runner.db_path = run_settings->db_path;
  runner.watermark = run_settings->watermark;
  runner.naming_template = run_settings->naming_template;
  runner.numbering = run_settings->numbering;
  runner.existing_files = run_settings->existing_files;
  if (in.send_to_device) {
    runner.device = in.send_to_device;
    // A copy, since `ids` is also the return value.
    runner.device_item_ids = ids;
    runner.outbox = ctx.outbox;
  }
  const fs::path config_dir = ctx.config_dir;
  // Captures its own copy of the path, not `ctx`, because the function may be called after
  // export_start has returned.
  runner.practice_name = [config_dir] { return settings::practice_name_for_export(config_dir); };
  say(fmt::format("[ExportQueue] Lancement export: {} items, dossier: {}", ids.size(), output_folder));
  start_runner(std::move(runner), ctx.spawn);
  return ids;
}

}  // namespace ostrel::exporting
