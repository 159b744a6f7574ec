// photos.pvs_sent: per practice-software target, when a photo went out, for
// which patient number and in which edit state; and the status the session
// screen reads from it.
#include <fmt/core.h>

#include "bridge/bridge.h"
#include "catalog/catalog_state.h"
#include "core/json.h"
#include "core/record_table.h"
#include "core/text.h"
#include "export/text_util.h"
#include "core/time.h"
#include "lib/app.h"

namespace ostrel {
// One target's entry of photos.pvs_sent; "patid" and "stamp" came later.
template <>
struct RecordSpec<bridge::SentEntry> {
  using E = bridge::SentEntry;
  static constexpr std::string_view name = "SentEntry";
  // The two defaulted fields let entries stored without them still load; were they required, one
  // such entry would empty the whole record in read_sent.
  static constexpr auto fields =
      std::make_tuple(field("section", &E::section), field("patid", &E::patid).or_default(), field("at", &E::at),
                      field("mode", &E::mode), field("stamp", &E::stamp).or_default());
};
}  // namespace ostrel

namespace ostrel::bridge {

using exporting::trim_space;

namespace {

// Shifts only A to Z (65 + 32 = 97, "a"); other bytes, UTF-8 sequences included, pass unchanged
// whatever the locale.
std::string lower_ascii(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

}  // namespace

// Blank text, invalid JSON and a record that does not fit SentMap all come back as an empty map,
// never as an error.
SentMap read_sent(std::string_view stored) {
  auto text = trim_space(stored);
  if (text.empty()) return {};
  auto parsed = parse_json(text);
  if (!parsed) return {};
  // One unreadable entry makes the whole record unreadable.
  auto map = read_json<SentMap>(parsed->value, ReadContext{});
  return map ? std::move(*map) : SentMap{};
}

std::optional<std::string> sent_to_json(const SentMap& map) {
  // An empty map becomes no value rather than "{}", and vdds_push_status skips rows whose column
  // is NULL.
  if (map.empty()) return std::nullopt;
  try {
    return write_json(map).dump();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

SentMap merge_sent(const SentMap& local, const SentMap& incoming) {
  SentMap out = local;
  for (const auto& [key, entry] : incoming) {
    auto it = out.find(key);
    // The later "at" wins per key; on a tie the local entry stays. Keys found on one side only are
    // kept.
    if (it == out.end()) out.emplace(key, entry);
    else if (it->second.at < entry.at) it->second = entry;
  }
  return out;
}

// Joins the number of edit events and the latest time: "0|" for a photo never edited, an empty
// string when the query fails. The count still moves when two events share one created_at.
std::string edit_stamp(catalog::Database& db, std::string_view photo_id) {
  auto v = db.query_value<std::string>(
      "SELECT COUNT(*) || '|' || COALESCE(MAX(created_at), '') FROM photo_edit_events WHERE photo_id = ?1", photo_id);
  return v ? *v : std::string();
}

void on_fetched_by_pvs(App& app, const std::vector<std::string>& photo_ids, const std::optional<std::string>& target) {
  if (photo_ids.empty()) return;
  auto state = app.state().try_get<CatalogState>();
  if (!state) return;
  // Must outlive the loop, since db is a reference obtained through it.
  auto open = lock_open_catalog(*state);
  if (!open) return;
  auto& db = open->db();
  // Taken once, so all photos of one call carry the same time.
  const std::string at = format_rfc3339(now_utc(), SecondsFormat::Secs, true);
  for (const auto& id : photo_ids) {
    auto ext = db.query_optional<std::optional<std::string>>(
        "SELECT pa.external_id FROM photos p JOIN sessions s ON s.id = p.session_id "
        "JOIN patients pa ON pa.id = s.patient_id WHERE p.id = ?1",
        id);
    if (!ext || !*ext) continue;
    if (!target || trim_space(*target).empty()) continue;
    const std::string section(trim_space(*target));
    SentEntry entry{section, std::string(trim_space(ext->value().value_or(""))), at, "import", edit_stamp(db, id)};
    auto stored = db.query_optional<std::optional<std::string>>("SELECT pvs_sent FROM photos WHERE id = ?1", id);
    if (!stored || !*stored) continue;
    const SentMap before = read_sent(stored->value().value_or(""));
    SentMap map = before;
    // The key ignores ASCII case, so "ABC" and "abc" share one entry, while the entry's section
    // keeps the spelling received.
    const std::string key = lower_ascii(section);
    // An entry with another mode is left as it is; a fetch only adds an entry or refreshes an
    // earlier "import".
    if (auto it = map.find(key); it != map.end() && it->second.mode != "import") continue;
    map[key] = entry;
    // A repeat within the same second with nothing else changed gives an equal map and saves the
    // write.
    if (map == before) continue;
    auto text = sent_to_json(map);
    (void)db.execute("UPDATE photos SET pvs_sent = ?2 WHERE id = ?1", id, text);
  }
}

OrderedJson vdds_push_status(App& app, const std::vector<std::string>& photo_ids) {
  OrderedJson out = OrderedJson::object();
  if (photo_ids.empty()) return out;
  auto state = app.state().try_get<CatalogState>();
  if (!state) return out;
  auto open = lock_open_catalog(*state);
  if (!open) return out;
  auto& db = open->db();
  // Bounds the parameters per statement: 900 ids run as 400, 400 and 100.
  constexpr std::size_t kChunk = 400;
  for (std::size_t start = 0; start < photo_ids.size(); start += kChunk) {
    const std::size_t n = std::min(kChunk, photo_ids.size() - start);
    std::string sql = "SELECT id, pvs_sent FROM photos WHERE id IN (";
    for (std::size_t i = 0; i < n; ++i) sql += i ? ",?" : "?";
    sql += ") AND pvs_sent IS NOT NULL AND pvs_sent <> ''";
    auto stmt = db.prepare(sql);
    // A chunk that fails drops only its own photos from the answer.
    if (!stmt) continue;
    bool bound = true;
    // Parameters count from 1, the columns read below from 0.
    for (std::size_t i = 0; i < n && bound; ++i) bound = static_cast<bool>(stmt->bind(static_cast<int>(i + 1), photo_ids[start + i]));
    if (!bound) continue;
    for (;;) {
      auto has = stmt->step();
      if (!has || !*has) break;
      auto id = stmt->row().get<std::string>(0);
      auto text = stmt->row().get<std::string>(1);
      if (!id || !text) continue;
      OrderedJson list = OrderedJson::array();
      for (const auto& [key, e] : read_sent(*text)) {
        OrderedJson s = OrderedJson::object();
        s["name"] = e.section;
        s["at"] = e.at;
        s["mode"] = e.mode;
        list.push_back(std::move(s));
      }
      // Photos without a readable entry get no key at all, not an empty list.
      if (!list.empty()) out[*id] = std::move(list);
    }
  }
  return out;
}

}  // namespace ostrel::bridge
