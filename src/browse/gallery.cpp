/*
 * Answers gallery searches over the photo catalog and keeps the saved searches. The request
 * becomes a list of SQL conditions with a parallel list of parameters, and both the counting and
 * the paging statements are built from that one list, so total and page describe the same matches.
 * The ids of the page are found first, by one pass in memory or by SQLite, and only then are the
 * full rows of those ids read and turned into photos. Statement text and parameters must stay in
 * step: every "?" is bound by its position.
 */
#include "browse/gallery.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <variant>

#include "browse/classes.h"
#include "catalog/database.h"
#include "core/text.h"
#include "patients/trash.h"
#include "core/json.h"
#include "core/log.h"
#include "core/uuid.h"

namespace ostrel::browse {

using catalog::Database;
using catalog::Row;

namespace {

constexpr std::string_view kTarget = "ostrel_lib::catalog::commands";

using Param = std::variant<std::string, std::int64_t>;

// Conditions and their parameters, grown together.
struct Filter {
  // Joined with AND, in the order added. A condition that contains an OR needs its own
  // parentheses, since AND binds tighter.
  std::vector<std::string> conditions;
  // One entry per "?" in `conditions`, in the order the marks appear in the joined text. Adding a
  // condition and its parameters at different times would shift every later binding.
  std::vector<Param> params;
  bool narrows = false;  // a filter of the user's beyond the base conditions and the demo switch

  void add(std::string condition) { conditions.push_back(std::move(condition)); }
  void add(std::string condition, Param p) {
    conditions.push_back(std::move(condition));
    params.push_back(std::move(p));
  }
  // "column IN (?,?,?)" with one parameter per entry; nothing for an empty list.
  template <class T>
  void add_in(std::string_view prefix, const std::optional<std::vector<T>>& list, std::string_view suffix = ")") {
    if (!list || list->empty()) return;
    // The suffix closes whatever the prefix opened. With three entries and the default suffix,
    // "p.id IN (" becomes "p.id IN (?,?,?)". Returning early on an empty list also avoids "IN ()",
    // which would match no photo at all.
    conditions.push_back(std::string(prefix) + placeholders(list->size()) + std::string(suffix));
    for (const auto& v : *list) params.emplace_back(to_param(v));
  }
  std::string where() const {
    std::string out;
    for (std::size_t i = 0; i < conditions.size(); ++i) {
      if (i) out += " AND ";
      out += conditions[i];
    }
    return out;
  }
  // 3 gives "?,?,?" and 0 gives an empty text.
  static std::string placeholders(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
    return out;
  }
  static Param to_param(const std::string& v) { return v; }
  // Widened because Param has no 32-bit alternative; ratings take this overload, ids and codes the
  // one above.
  static Param to_param(std::int32_t v) { return std::int64_t{v}; }
};

// SQLite numbers its parameters from 1, so params[0] goes to index 1. Stops at the first bind that
// fails and hands that error back.
Status bind_params(catalog::Statement& stmt, const std::vector<Param>& params) {
  for (std::size_t i = 0; i < params.size(); ++i) {
    int index = static_cast<int>(i + 1);
    OSTREL_CHECK(std::visit([&](const auto& v) { return stmt.bind(index, v); }, params[i]));
  }
  return {};
}

// The conditions every gallery query starts with.
void add_base_conditions(Filter& f) {
  // These conditions use the aliases p, s and pat, so any statement taking this filter must join
  // photos, sessions and patients under those names. They carry no parameters of their own.
  f.add("p.deleted_at IS NULL");
  f.add("s.deleted_at IS NULL");
  f.add("pat.deleted_at IS NULL");
  // Without the COALESCE, a session with a NULL title would make NOT IN yield NULL, and its photos
  // would drop out of the gallery.
  f.add("COALESCE(s.title, '') NOT IN ('Planches patient', 'Planches exportées')");
}

// Tests the shape only, four digits, two and two with dashes between, not whether the day exists.
// "2024-05-01" passes; "2024-05-01 10:00" fails on its length, which is checked first so that the
// indexing below stays in range.
bool is_bare_date(std::string_view t) {
  if (t.size() != 10 || t[4] != '-' || t[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (t[i] < '0' || t[i] > '9') return false;
  return true;
}

// Absent, empty and blank texts all count as no filter.
bool has_text(const std::optional<std::string>& v) {
  return v && !trim_white_space(*v).empty();
}

// Turns the request into conditions, each optional field adding its own only when it is set.
// Within a list filter, one matching entry is enough, except for hashtags and classes, where a
// photo must match every one asked for.
Filter search_filter(const GallerySearchParams& p) {
  Filter f;
  add_base_conditions(f);
  // Remembered so that `narrows` can tell later whether the request added anything to the base
  // conditions.
  const std::size_t base = f.conditions.size();
  if (has_text(p.search_text)) {
    std::string like = "%" + std::string(trim_white_space(*p.search_text)) + "%";
    f.add("(pat.nom LIKE ? OR pat.prenom LIKE ? OR p.original_filename LIKE ?)");
    // The same text three times, once for each "?" of the condition above: last name, first name,
    // file name.
    f.params.insert(f.params.end(), {like, like, like});
  }
  f.add_in("s.patient_id IN (", p.patient_ids);
  if (p.date_from) f.add("p.created_at >= ?", *p.date_from);
  // Compared as text, "2024-05-01 09:30:00" sorts after "2024-05-01", so a plain <= would lose
  // that photo. The bare day therefore becomes "before 2024-05-02"; a value with a time is used as
  // it is.
  if (p.date_to) {
    // A bare day (what the date picker sends) takes in the whole of that day.
    if (is_bare_date(*p.date_to)) f.add("p.created_at < date(?, '+1 day')", *p.date_to);
    else f.add("p.created_at <= ?", *p.date_to);
  }
  // The first ten characters of a timestamp are its day. The EXIF capture time wins, and the
  // creation time stands in when there is none.
  if (has_text(p.captured_day))
    f.add("substr(COALESCE(p.captured_at_exif, p.created_at), 1, 10) = ?",
          std::string(trim_white_space(*p.captured_day)));
  // A photo never given a status is stored as NULL and must be found under 'pending'; rating 0 and
  // colour 'none' below work the same way.
  f.add_in("COALESCE(p.pick_status, 'pending') IN (", p.pick_status);
  // An explicit list of ratings takes precedence: the minimum and maximum are then ignored.
  if (p.ratings && !p.ratings->empty()) {
    f.add_in("COALESCE(p.rating, 0) IN (", p.ratings);
  } else {
    if (p.min_rating) f.add("COALESCE(p.rating, 0) >= ?", std::int64_t{*p.min_rating});
    if (p.max_rating) f.add("COALESCE(p.rating, 0) <= ?", std::int64_t{*p.max_rating});
  }
  f.add_in("COALESCE(p.color_label, 'none') IN (", p.color_labels);
  f.add_in("p.label_id IN (", p.label_ids);
  f.add_in("p.id IN (", p.photo_ids);
  if (p.hashtag_ids && !p.hashtag_ids->empty()) {
    // The subquery keeps photos whose number of distinct matching hashtags equals the number asked
    // for. For hashtags a and b the text ends in "IN (?,?) ... = ?" with the parameters a, b, 2.
    f.add_in("p.id IN (SELECT photo_id FROM photo_hashtags WHERE hashtag_id IN (", p.hashtag_ids,
             ") GROUP BY photo_id HAVING COUNT(DISTINCT hashtag_id) = ?)");
    // Must directly follow add_in, because the HAVING mark comes right after the list's marks and
    // before those of any later condition.
    f.params.emplace_back(static_cast<std::int64_t>(p.hashtag_ids->size()));
  }
  f.add_in("EXISTS (SELECT 1 FROM photo_tags pt INNER JOIN tags t ON pt.tag_id = t.id WHERE pt.photo_id = p.id AND "
           "t.code IN (",
           p.tag_codes, "))");
  f.add_in("s.specialty_id IN (", p.specialty_ids);
  if (p.class_ids) {
    // One EXISTS per class, so a session must carry all of them. Blank ids are skipped and do not
    // restrict the result.
    for (const auto& id : *p.class_ids) {
      if (trim_white_space(id).empty()) continue;
      f.add("EXISTS (SELECT 1 FROM json_each(" + class_ids_sql("s") + ") jc WHERE jc.value = ?)", id);
    }
  }
  // Read before the demo condition is added, so the demo switch alone leaves `narrows` false and
  // the search on the two-statement path.
  f.narrows = f.conditions.size() > base;
  if (p.exclude_demo.value_or(false)) f.add("COALESCE(pat.is_demo, 0) = 0");
  return f;
}

// Every join meets at most one row (sessions, patients, labels and steps by
// their primary key), so each photo gives one row: the page needs no
// DISTINCT and the count no label join.
constexpr std::string_view kSelect =
    "SELECT p.id, p.session_id, s.patient_id, pat.nom || ' ' || pat.prenom as patient_name, CASE WHEN "
    "pat.external_system = 'external' THEN 'external' ELSE 'internal' END as patient_type, p.thumb_path, "
    "p.cached_thumbnail_path, p.proxy_path, p.raw_path, COALESCE(p.rating, 0) as rating, COALESCE(p.pick_status, "
    "'pending') as pick_status, COALESCE(p.color_label, 'none') as color_label, cl.label_text, "
    "COALESCE(p.captured_at_exif, p.created_at, '') as captured_at, COALESCE(p.created_at, '') as created_at, "
    "COALESCE(p.original_filename, '') as original_filename, s.title as session_title, s.captured_at as "
    "session_date, p.width, p.height, COALESCE(p.is_reference, 0) as is_reference, p.orientation, p.mime_type, "
    "p.byte_size, p.captured_at_exif, p.original_width, p.original_height, p.cumulative_crop_x, "
    "p.cumulative_crop_y, p.cumulative_crop_width, p.cumulative_crop_height, p.proxy_generation, "
    "p.baked_transforms, p.exif_json, p.last_edited_at, p.parent_id, CASE WHEN (p.notes IS NOT NULL AND "
    "TRIM(p.notes) != '') OR EXISTS (SELECT 1 FROM photo_hashtags ph WHERE ph.photo_id = p.id) THEN 1 ELSE 0 END "
    "as has_metadata, st.name AS scenario_step_name, pat.nom, pat.prenom FROM photos p INNER JOIN sessions s ON "
    "p.session_id = s.id "
    "INNER JOIN patients pat ON s.patient_id = pat.id LEFT JOIN custom_labels cl ON p.label_id = cl.id LEFT JOIN "
    "shooting_scenario_steps st ON st.id = p.scenario_step_id";

// The same inner joins as in the other statements. A photo without a session, or a session without
// a patient, is left out of both the count and the page, which keeps the two in agreement.
constexpr std::string_view kFrom =
    " FROM photos p INNER JOIN sessions s ON p.session_id = s.id INNER JOIN patients pat ON s.patient_id = pat.id";

// The sort keys the page can be ordered by, under the names kSelect gives them.
constexpr std::string_view kPageIds =
    "SELECT p.id, COALESCE(p.captured_at_exif, p.created_at, '') as captured_at, pat.nom || ' ' || pat.prenom as "
    "patient_name FROM photos p INNER JOIN sessions s ON p.session_id = s.id INNER JOIN patients pat ON "
    "s.patient_id = pat.id";

// Ends in WHERE, so the joined conditions are appended directly; the base conditions make sure
// that text is never empty.
constexpr std::string_view kCount =
    "SELECT COUNT(*) FROM photos p INNER JOIN sessions s ON p.session_id = s.id INNER JOIN patients pat ON "
    "s.patient_id = pat.id WHERE ";

// An infinite value is answered as no value. A failed read is still an error, not an empty answer.
Result<std::optional<double>> finite_real(const Row& row, int index) {
  OSTREL_TRY(auto v, row.get<std::optional<double>>(index));
  if (v && !std::isfinite(*v)) return std::optional<double>{};
  return v;
}

// The indexes are positions in kSelect, from 0 for p.id to 39 for pat.prenom. A column inserted
// there shifts every index after it here, so new columns are easiest to add at the end. The first
// column that cannot be read ends the whole photo with its error.
Result<GalleryPhoto> read_photo(const Row& row, const MediaContext& media) {
  GalleryPhoto g;
  OSTREL_TRY(g.id, row.get<std::string>(0));
  OSTREL_TRY(g.session_id, row.get<std::string>(1));
  OSTREL_TRY(g.patient_id, row.get<std::string>(2));
  OSTREL_TRY(g.patient_name, row.get<std::string>(3));
  OSTREL_TRY(g.patient_type, row.get<std::string>(4));
  OSTREL_TRY(auto thumb, row.get<std::optional<std::string>>(5));
  OSTREL_TRY(auto cached, row.get<std::optional<std::string>>(6));
  OSTREL_TRY(auto proxy, row.get<std::optional<std::string>>(7));
  OSTREL_TRY(auto raw, row.get<std::optional<std::string>>(8));
  g.thumb_path = catalog::resolve_path_opt(media.config, thumb);
  g.cached_thumbnail_path = catalog::resolve_cached_thumb_opt(media.thumbnail_cache, cached);
  g.proxy_path = catalog::resolve_path_opt(media.config, proxy);
  g.raw_path = catalog::resolve_path_opt(media.config, raw);
  OSTREL_TRY(g.rating, row.get<std::int32_t>(9));
  OSTREL_TRY(g.pick_status, row.get<std::string>(10));
  OSTREL_TRY(g.color_label, row.get<std::string>(11));
  OSTREL_TRY(g.label_text, row.get<std::optional<std::string>>(12));
  OSTREL_TRY(g.captured_at, row.get<std::string>(13));
  OSTREL_TRY(g.created_at, row.get<std::string>(14));
  OSTREL_TRY(g.original_filename, row.get<std::string>(15));
  OSTREL_TRY(g.session_title, row.get<std::optional<std::string>>(16));
  OSTREL_TRY(g.session_date, row.get<std::optional<std::string>>(17));
  OSTREL_TRY(g.width, row.get<std::optional<std::int32_t>>(18));
  OSTREL_TRY(g.height, row.get<std::optional<std::int32_t>>(19));
  OSTREL_TRY(auto reference, row.get<std::int64_t>(20));
  // Only a stored 1 marks a reference photo; any other number reads as false.
  g.is_reference = reference == 1;
  OSTREL_TRY(g.orientation, row.get<std::optional<std::int32_t>>(21));
  OSTREL_TRY(g.mime_type, row.get<std::optional<std::string>>(22));
  OSTREL_TRY(g.byte_size, row.get<std::optional<std::int64_t>>(23));
  OSTREL_TRY(g.captured_at_exif, row.get<std::optional<std::string>>(24));
  OSTREL_TRY(g.original_width, row.get<std::optional<std::int32_t>>(25));
  OSTREL_TRY(g.original_height, row.get<std::optional<std::int32_t>>(26));
  OSTREL_TRY(g.cumulative_crop_x, finite_real(row, 27));
  OSTREL_TRY(g.cumulative_crop_y, finite_real(row, 28));
  OSTREL_TRY(g.cumulative_crop_width, finite_real(row, 29));
  OSTREL_TRY(g.cumulative_crop_height, finite_real(row, 30));
  OSTREL_TRY(g.proxy_generation, row.get<std::optional<std::int32_t>>(31));
  OSTREL_TRY(g.baked_transforms, row.get<std::optional<std::string>>(32));
  OSTREL_TRY(g.exif_json, row.get<std::optional<std::string>>(33));
  OSTREL_TRY(g.last_edited_at, row.get<std::optional<std::string>>(34));
  OSTREL_TRY(g.parent_id, row.get<std::optional<std::string>>(35));
  OSTREL_TRY(auto metadata, row.get<std::int64_t>(36));
  g.has_metadata = metadata != 0;
  OSTREL_TRY(g.scenario_step_name, row.get<std::optional<std::string>>(37));
  OSTREL_TRY(g.patient_nom, row.get<std::string>(38));
  OSTREL_TRY(g.patient_prenom, row.get<std::string>(39));
  return g;
}

// A match's place in the page order: its sort key (NULL, an integer or a
// text, which SQLite orders in that order, texts byte by byte) and its id.
struct SortKey {
  // Says which of the two fields below holds the key: `number` for 1, `text` for 2, neither for 0.
  int kind = 0;  // 0 NULL, 1 integer, 2 text
  std::int64_t number = 0;
  std::string text;
  std::string id;
};

// -1, 0, 1 as the sort key orders a before b (ascending).
int compare_keys(const SortKey& a, const SortKey& b) {
  // Different kinds are decided by kind alone, as SQLite sorts NULL before numbers and numbers
  // before text. Two NULL keys, or two equal values, give 0 and leave the decision to the id.
  if (a.kind != b.kind) return a.kind < b.kind ? -1 : 1;
  if (a.kind == 1 && a.number != b.number) return a.number < b.number ? -1 : 1;
  if (a.kind == 2) {
    int c = a.text.compare(b.text);
    if (c) return c < 0 ? -1 : 1;
  }
  return 0;
}

// The count and the ids of one page in a single pass over the matches:
// each match is read once, counted, and kept while it is among the first
// offset + limit in the page's order. Answers nothing when a sort key is
// of a kind this does not order like SQLite (a real, a blob), or a text
// is not valid UTF-8: the caller then asks SQLite.
std::optional<std::pair<std::int32_t, std::vector<std::string>>> count_and_page_in_one_pass(
    Database& db, const std::string& sql, const std::vector<Param>& params, bool descending, std::int64_t offset,
    std::int64_t limit) {
  // No error is reported from this function. An empty answer sends the caller down the
  // two-statement path, which meets a lasting error again and reports it.
  auto stmt = db.prepare(sql);
  if (!stmt || !bind_params(*stmt, params)) return std::nullopt;
  // "a before b" in the page order: the key in the chosen direction, then the id ascending.
  auto before = [descending](const SortKey& a, const SortKey& b) {
    int c = compare_keys(a, b);
    if (c) return descending ? c > 0 : c < 0;
    // Ascending in both directions, like the ", p.id ASC" of the SQL order. Otherwise photos with
    // equal keys would come in a different order here than from SQLite.
    return a.id < b.id;
  };
  // Rows before the page must be held too, since they decide where it starts: offset 200 with
  // limit 100 keeps 300. The sum is taken in 64 bits, so two large 32-bit values cannot overflow
  // it.
  const std::size_t keep = static_cast<std::size_t>(std::min<std::int64_t>(offset + limit, 1 << 20));
  std::vector<SortKey> heap;  // the best `keep` so far, the worst on top
  std::int64_t total = 0;
  for (;;) {
    auto has_row = stmt->step();
    if (!has_row) return std::nullopt;
    if (!*has_row) break;
    const Row& row = stmt->row();
    // Counted before anything is skipped, so a request with limit 0 and offset 0 still gets its
    // total.
    ++total;
    if (keep == 0) continue;
    SortKey k;
    switch (row.type(1)) {
      case catalog::ColumnType::Null: break;
      case catalog::ColumnType::Integer: {
        auto n = row.get<std::int64_t>(1);
        if (!n) return std::nullopt;
        k.kind = 1;
        k.number = *n;
        break;
      }
      case catalog::ColumnType::Text: {
        auto t = row.get<std::string>(1);
        if (!t) return std::nullopt;
        k.kind = 2;
        k.text = std::move(*t);
        break;
      }
      default: return std::nullopt;
    }
    auto id = row.get<std::string>(0);
    if (!id) return std::nullopt;
    k.id = std::move(*id);
    if (heap.size() < keep) {
      heap.push_back(std::move(k));
      std::push_heap(heap.begin(), heap.end(), before);
    } else if (before(k, heap.front())) {
      // Moves the worst kept key to the back, where the new one replaces it. Keeping 2 in
      // descending order, with 5 and 3 held, a 4 comes before the 3 on top and takes its place,
      // leaving 5 and 4.
      std::pop_heap(heap.begin(), heap.end(), before);
      heap.back() = std::move(k);
      std::push_heap(heap.begin(), heap.end(), before);
    }
  }
  // Sorting by `before` puts the first row of the page order at the front, which the offset below
  // relies on.
  std::sort_heap(heap.begin(), heap.end(), before);
  std::vector<std::string> ids;
  // An offset past the last match gives no ids, while the total stays correct.
  for (std::size_t i = static_cast<std::size_t>(offset); i < heap.size(); ++i) ids.push_back(std::move(heap[i].id));
  return std::pair{static_cast<std::int32_t>(total), std::move(ids)};
}

std::string sent_flag(const std::optional<bool>& v) { return v ? (*v ? "true" : "false") : "absent"; }

}  // namespace

// Runs the search in three stages: total and page ids, the full rows of those ids, then missing
// original sizes. Any database error in the first two ends the search with a message naming the
// step; a size that cannot be read does not.
Result<GallerySearchResult> gallery_search(Database& db, const MediaContext& media, const OriginalReader& reader,
                                           const GallerySearchParams& params) {
  // A negative page size would let SQLite return every row.
  std::int32_t limit = std::clamp(params.limit.value_or(100), 0, kMaxGalleryPage);
  std::int32_t offset = std::max(params.offset.value_or(0), 0);
  // The request only chooses among these fixed texts and is never pasted into the SQL itself. An
  // unknown or absent sort_by sorts by capture time, and any order other than "asc" is descending.
  std::string_view sort = "captured_at";
  if (params.sort_by == "patient") sort = "patient_name";
  else if (params.sort_by == "rating") sort = "COALESCE(p.rating, 0)";
  std::string_view direction = params.sort_order == "asc" ? "ASC" : "DESC";

  Filter filter = search_filter(params);
  log::info(kTarget, "[gallery_search] exclude_demo={}, conditions count={}", sent_flag(params.exclude_demo),
            filter.conditions.size());
  std::string where = filter.where();
  std::string count_sql = std::string(kCount) + where;
  // The logged text shows "?" where the user's values go; the values themselves are only in the
  // filter's parameters.
  log::info(kTarget, "[gallery_search] WHERE clause: {}", where);
  log::info(kTarget, "[gallery_search] count_sql: {}", count_sql);

  GallerySearchResult result;
  // Shared by the id query and the page query, which both define the aliases captured_at and
  // patient_name. The id breaks ties, so photos with equal keys keep a fixed order and do not move
  // between pages.
  const std::string order = " ORDER BY " + std::string(sort) + " " + std::string(direction) + ", p.id ASC";
  Json page_ids = Json::array();
  // A narrowing filter: count and page ids in one pass over the matches
  // (SQLite would read every match twice, once to count, once to sort).
  // Without one, the count reads an index and the page stops after its rows.
  std::optional<std::pair<std::int32_t, std::vector<std::string>>> one_pass;
  if (filter.narrows) {
    // The one-pass statement has no aliases, so the key is spelled out. Each expression must match
    // the one behind the alias in kPageIds and kSelect, or the page would be chosen by one order
    // and shown in another.
    std::string_view key = sort == "captured_at"    ? "COALESCE(p.captured_at_exif, p.created_at, '')"
                           : sort == "patient_name" ? "pat.nom || ' ' || pat.prenom"
                                                    : sort;
    one_pass = count_and_page_in_one_pass(
        db, "SELECT p.id, " + std::string(key) + std::string(kFrom) + " WHERE " + where, filter.params,
        direction == "DESC", offset, limit);
  }
  if (one_pass) {
    result.total_count = one_pass->first;
    for (auto& id : one_pass->second) page_ids.push_back(std::move(id));
  } else {
    {
      auto stmt = db.prepare(count_sql);
      if (!stmt) return fail("Erreur préparation count: " + stmt.error());
      // The lambda gathers bind, step and read failures into one result, so that a single check
      // gives them all the same prefix.
      Result<std::int32_t> total = [&]() -> Result<std::int32_t> {
        OSTREL_CHECK(bind_params(*stmt, filter.params));
        OSTREL_TRY(bool has_row, stmt->step());
        if (!has_row) return fail(std::string(catalog::kNoRowsError));
        return stmt->row().get<std::int32_t>(0);
      }();
      if (!total) return fail("Erreur count: " + total.error());
      result.total_count = *total;
    }
    // The page in two steps: first the ids of the page, sorting only the
    // sort key and id of every match (not their 38 columns, EXIF text
    // included), then the page's rows by id.
    std::string ids_sql = std::string(kPageIds) + " WHERE " + where + order + " LIMIT " + std::to_string(limit) +
                          " OFFSET " + std::to_string(offset);
    // Limit and offset are written into the text as clamped integers, which leaves the parameter
    // numbers to the conditions alone.
    auto stmt = db.prepare(ids_sql);
    if (!stmt) return fail("Erreur préparation SQL: " + stmt.error());
    if (auto bound = bind_params(*stmt, filter.params); !bound) return fail("Erreur query_map: " + bound.error());
    for (;;) {
      auto has_row = stmt->step();
      if (!has_row) return fail("Erreur collect: " + has_row.error());
      if (!*has_row) break;
      auto id = stmt->row().get<std::string>(0);
      if (!id) return fail("Erreur collect: " + id.error());
      page_ids.push_back(std::move(*id));
    }
  }
  if (!page_ids.empty()) {
    // The ids travel as one JSON array in one parameter, so the statement is the same for every
    // page size. IN says nothing about order, hence the repeated ORDER BY. The filter is not
    // needed again: the ids already passed it.
    std::string page_sql = std::string(kSelect) + " WHERE p.id IN (SELECT value FROM json_each(?1))" + order;
    auto stmt = db.prepare(page_sql);
    if (!stmt) return fail("Erreur préparation SQL: " + stmt.error());
    if (auto bound = stmt->bind(1, to_json_text(page_ids)); !bound) return fail("Erreur query_map: " + bound.error());
    for (;;) {
      auto has_row = stmt->step();
      if (!has_row) return fail("Erreur collect: " + has_row.error());
      if (!*has_row) break;
      auto photo = read_photo(stmt->row(), media);
      if (!photo) return fail("Erreur collect: " + photo.error());
      result.photos.push_back(std::move(*photo));
    }
  }

  for (auto& photo : result.photos) {
    // Only photos with no stored original width, a raw path and an available reader go on, so a
    // size once stored is not read from the file again.
    if (photo.original_width || !photo.raw_path || photo.raw_path->empty() || !reader.header_dimensions) continue;
    auto size = reader.header_dimensions(*photo.raw_path);
    if (!size) continue;
    (void)db.execute("UPDATE photos SET original_width = ?, original_height = ? WHERE id = ?", size->first,
                     size->second, photo.id);
    // The answer carries the size at once, whether or not the update above went through.
    photo.original_width = static_cast<std::int32_t>(size->first);
    photo.original_height = static_cast<std::int32_t>(size->second);
  }
  // Uses the rows actually returned. With offset 100, 50 photos and a total of 180, 150 < 180
  // means more follow; at offset 150 with 30 photos, 180 < 180 is false.
  result.has_more = static_cast<std::int64_t>(result.photos.size()) + offset < result.total_count;
  return result;
}

// The filter statistics are counted in filter_stats.cpp.

// ---- saved searches ----------------------------------------------------------------------

Result<std::vector<GalleryPreset>> gallery_preset_list(Database& db) {
  std::vector<GalleryPreset> out;
  // Pinned searches come first, then the most used; display_order only settles equal usage. A row
  // that cannot be read fails the whole list.
  OSTREL_CHECK(db.query_each(
      "SELECT id, name, description, params_json, usage_count, is_pinned, created_at FROM gallery_presets ORDER BY "
      "is_pinned DESC, usage_count DESC, display_order ASC",
      [&](const Row& row) -> Status {
        GalleryPreset p;
        OSTREL_TRY(p.id, row.get<std::string>(0));
        OSTREL_TRY(p.name, row.get<std::string>(1));
        OSTREL_TRY(p.description, row.get<std::optional<std::string>>(2));
        OSTREL_TRY(p.params_json, row.get<std::string>(3));
        OSTREL_TRY(p.usage_count, row.get<std::int32_t>(4));
        OSTREL_TRY(auto pinned, row.get<std::int32_t>(5));
        p.is_pinned = pinned == 1;
        OSTREL_TRY(p.created_at, row.get<std::string>(6));
        out.push_back(std::move(p));
        return {};
      }));
  return out;
}

Result<std::string> gallery_preset_save(Database& db, const std::string& name,
                                        const std::optional<std::string>& description, const std::string& params_json) {
  // Created here and returned, so the caller can address the new preset. The columns not named in
  // the INSERT take the table's defaults.
  std::string id = uuid_v4();
  auto done = db.execute("INSERT INTO gallery_presets (id, name, description, params_json) VALUES (?, ?, ?, ?)", id,
                         name, description, params_json);
  if (!done) return fail("Erreur insertion preset: " + done.error());
  return id;
}

// Raising the count also moves the preset up the list among those equally pinned. An UPDATE that
// matches no row is not an SQL error.
Status gallery_preset_use(Database& db, std::string_view preset_id) {
  auto done = db.execute(
      "UPDATE gallery_presets SET usage_count = usage_count + 1, last_used_at = datetime('now') WHERE id = ?",
      preset_id);
  if (!done) return fail("Erreur mise à jour preset: " + done.error());
  return {};
}

Status gallery_preset_delete(Database& db, std::string_view preset_id) {
  auto done = db.execute("DELETE FROM gallery_presets WHERE id = ?", preset_id);
  if (!done) return fail("Erreur suppression preset: " + done.error());
  return {};
}

}  // namespace ostrel::browse
