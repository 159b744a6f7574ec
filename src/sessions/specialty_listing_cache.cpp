// The sessions-by-specialty listing kept between catalog changes.
#include "sessions/specialty_listing_cache.h"

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "catalog/catalog_state.h"
#include "catalog/database.h"
#include "catalog/opening_extras.h"
#include "core/log.h"
#include "perf_trace/perf_trace.h"
#include "sessions/specialties.h"

namespace ostrel::catalog {

namespace {

constexpr std::string_view kLogTarget = "ostrel_lib::sessions::specialties";

// The number of the newest note ever written (the table's AUTOINCREMENT
// counter, which pruning does not lower), and whether the table is there:
// the statement fails without it.
constexpr std::string_view kHighWaterSql =
    "SELECT (SELECT MAX(seq) FROM specialty_listing_notes), "
    "COALESCE((SELECT seq FROM sqlite_sequence WHERE name = 'specialty_listing_notes'), 0)";
constexpr std::string_view kNotesSql =
    "SELECT seq, kind, key FROM specialty_listing_notes WHERE seq > ?1 ORDER BY seq";

// The change notes, made at every opening (IF NOT EXISTS; the schema
// version is left alone). kind 's': a session id; 'p': a patient id; 'x':
// a shooting scenario id. Only the columns the listing reads fire the
// triggers. The oldest notes are pruned as new ones come (the newest 5,000
// kept): a reader that finds its next note gone reads the whole listing
// again.
constexpr std::string_view kNotesSchema = R"sql(
CREATE TABLE IF NOT EXISTS specialty_listing_notes (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    kind TEXT NOT NULL,
    key TEXT NOT NULL
);
CREATE TRIGGER IF NOT EXISTS trg_specialty_notes_prune AFTER INSERT ON specialty_listing_notes
WHEN NEW.seq % 1000 = 0
BEGIN
    DELETE FROM specialty_listing_notes WHERE seq <= NEW.seq - 5000;
END;

CREATE TRIGGER IF NOT EXISTS trg_specialty_notes_session_insert AFTER INSERT ON sessions
WHEN NEW.specialty_id IS NOT NULL
BEGIN
    INSERT INTO specialty_listing_notes (kind, key) VALUES ('s', NEW.id);
END;
CREATE TRIGGER IF NOT EXISTS trg_specialty_notes_session_update
AFTER UPDATE OF id, patient_id, title, captured_at, created_at, specialty_id, scenario_id, deleted_at ON sessions
WHEN OLD.specialty_id IS NOT NULL OR NEW.specialty_id IS NOT NULL
BEGIN
    INSERT INTO specialty_listing_notes (kind, key) VALUES ('s', OLD.id);
    INSERT INTO specialty_listing_notes (kind, key) SELECT 's', NEW.id WHERE NEW.id IS NOT OLD.id;
END;
CREATE TRIGGER IF NOT EXISTS trg_specialty_notes_session_delete AFTER DELETE ON sessions
WHEN OLD.specialty_id IS NOT NULL
BEGIN
    INSERT INTO specialty_listing_notes (kind, key) VALUES ('s', OLD.id);
END;

CREATE TRIGGER IF NOT EXISTS trg_specialty_notes_patient_insert AFTER INSERT ON patients
BEGIN
    INSERT INTO specialty_listing_notes (kind, key) VALUES ('p', NEW.id);
END;
CREATE TRIGGER IF NOT EXISTS trg_specialty_notes_patient_update
AFTER UPDATE OF id, nom, prenom, date_naissance, deleted_at ON patients
BEGIN
    INSERT INTO specialty_listing_notes (kind, key) VALUES ('p', OLD.id);
    INSERT INTO specialty_listing_notes (kind, key) SELECT 'p', NEW.id WHERE NEW.id IS NOT OLD.id;
END;
CREATE TRIGGER IF NOT EXISTS trg_specialty_notes_patient_delete AFTER DELETE ON patients
BEGIN
    INSERT INTO specialty_listing_notes (kind, key) VALUES ('p', OLD.id);
END;

CREATE TRIGGER IF NOT EXISTS trg_specialty_notes_photo_insert AFTER INSERT ON photos
WHEN NEW.session_id IS NOT NULL
BEGIN
    INSERT INTO specialty_listing_notes (kind, key) VALUES ('s', NEW.session_id);
END;
CREATE TRIGGER IF NOT EXISTS trg_specialty_notes_photo_update
AFTER UPDATE OF session_id, captured_at_exif, created_at, deleted_at ON photos
WHEN OLD.session_id IS NOT NULL OR NEW.session_id IS NOT NULL
BEGIN
    INSERT INTO specialty_listing_notes (kind, key) SELECT 's', OLD.session_id WHERE OLD.session_id IS NOT NULL;
    INSERT INTO specialty_listing_notes (kind, key)
        SELECT 's', NEW.session_id WHERE NEW.session_id IS NOT NULL AND NEW.session_id IS NOT OLD.session_id;
END;
CREATE TRIGGER IF NOT EXISTS trg_specialty_notes_photo_delete AFTER DELETE ON photos
WHEN OLD.session_id IS NOT NULL
BEGIN
    INSERT INTO specialty_listing_notes (kind, key) VALUES ('s', OLD.session_id);
END;

CREATE TRIGGER IF NOT EXISTS trg_specialty_notes_scenario_insert AFTER INSERT ON shooting_scenarios
BEGIN
    INSERT INTO specialty_listing_notes (kind, key) VALUES ('x', NEW.id);
END;
CREATE TRIGGER IF NOT EXISTS trg_specialty_notes_scenario_update AFTER UPDATE OF id ON shooting_scenarios
BEGIN
    INSERT INTO specialty_listing_notes (kind, key) VALUES ('x', OLD.id);
    INSERT INTO specialty_listing_notes (kind, key) SELECT 'x', NEW.id WHERE NEW.id IS NOT OLD.id;
END;
CREATE TRIGGER IF NOT EXISTS trg_specialty_notes_scenario_delete AFTER DELETE ON shooting_scenarios
BEGIN
    INSERT INTO specialty_listing_notes (kind, key) VALUES ('x', OLD.id);
END;
)sql";
constexpr std::string_view kSessionsOfPatientsSql =
    "SELECT id FROM sessions WHERE patient_id IN (SELECT value FROM json_each(?1))";
constexpr std::string_view kSessionsOfScenariosSql =
    "SELECT id FROM sessions WHERE scenario_id IN (SELECT value FROM json_each(?1))";

// More notes, or more sessions to read again, than these: the whole
// listing costs less than following them one by one.
constexpr std::int64_t kMaxFollowedNotes = 20000;
constexpr std::size_t kMaxFollowedSessions = 2000;
// From this many sessions, the listing of a catalog just opened is read
// right away on a thread of its own, so that the first call finds it kept.
constexpr std::int64_t kOpeningReadFrom = 5000;
// Answers kept per specialty asked (a handful of specialties in practice).
constexpr std::size_t kMaxTexts = 32;

Result<std::int64_t> high_water(Database& db) {
  OSTREL_TRY(auto stmt, db.prepare(kHighWaterSql));
  OSTREL_TRY(bool has_row, stmt.step());
  if (!has_row) return std::int64_t{0};
  return stmt.row().get<std::int64_t>(1);
}

std::string json_array_of(const std::unordered_set<std::string>& keys) {
  nlohmann::json array = nlohmann::json::array();
  for (const auto& k : keys) array.push_back(k);
  return array.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

struct PairHash {
  std::size_t operator()(const std::pair<std::string_view, std::string_view>& k) const noexcept {
    const std::size_t a = std::hash<std::string_view>{}(k.first);
    return a ^ (std::hash<std::string_view>{}(k.second) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
};

// The rows of every specialty for one connection, and the answers written
// from them since they last changed.
struct Kept {
  std::uint64_t connection = 0;  // 0: nothing kept
  std::int64_t last_seq = 0;
  std::vector<SpecialtySession> rows;
  std::map<std::optional<std::string>, std::shared_ptr<const std::string>> texts;
};

class Listing {
 public:
  Result<std::shared_ptr<const std::string>> answer(CatalogState& state, const std::optional<std::string>& specialty,
                                                    perf::Probe* probe) {
    std::lock_guard listing(mutex_);  // before the catalog's lock, always
    bool own = false;
    std::vector<SpecialtySession> own_rows;
    {
      OSTREL_TRY(auto guard, state.catalog.lock());
      if (probe) probe->mark_locked();
      if (!guard->has_value()) return fail(std::string(kCatalogNotOpen));
      Database& db = (**guard).db();
      if (db.in_transaction()) {
        // The notes of an open transaction may yet be rolled back: the
        // rows are read for this call alone.
        OSTREL_TRY(own_rows, read_sessions_by_specialty(db, specialty, std::nullopt));
        own = true;
      } else {
        OSTREL_CHECK(bring_up_to_date(db));
      }
    }
    if (own) return std::make_shared<const std::string>(specialty_sessions_text(own_rows));
    if (kept_.connection == 0)  // read whole, not kept
      return std::make_shared<const std::string>(specialty_sessions_text(kept_.rows, specialty));
    if (auto it = kept_.texts.find(specialty); it != kept_.texts.end()) return it->second;
    if (kept_.texts.size() >= kMaxTexts) kept_.texts.clear();
    auto text = std::make_shared<const std::string>(specialty_sessions_text(kept_.rows, specialty));
    kept_.texts.emplace(specialty, text);
    return text;
  }

  SpecialtyListingCounters counters() {
    std::lock_guard listing(mutex_);
    return counters_;
  }

  // The opening read: when one of `states` holds the catalog of
  // `connection`, its whole listing is read and kept (true); false while
  // none holds it (the opener hands it over once its opening is done).
  bool read_opened(const std::vector<std::shared_ptr<CatalogState>>& states, std::uint64_t connection) {
    for (const auto& state : states) {
      std::filesystem::path file;
      {  // a look without the listing's lock first
        auto guard = state->catalog.lock();
        if (!guard || !(*guard)->has_value() || (***guard).db().serial() != connection) continue;
        file = (***guard).db().filename();
      }
      // Read on a connection of its own, in one read transaction (the rows
      // and the notes' counter of one moment), holding neither the
      // catalog's lock nor the listing's: the first screens' commands, run
      // on the window's thread, do not wait for it. Read in place when the
      // file cannot be opened again (a catalog in memory).
      if (auto read = read_apart(file)) {
        std::lock_guard listing(mutex_);
        auto guard = state->catalog.lock();
        if (!guard || !(*guard)->has_value() || (***guard).db().serial() != connection) continue;
        if (kept_.connection == connection) return true;  // a call was first
        keep(connection, read->seq, std::move(read->rows));
        ++counters_.opening_reads;
        log_opening_read(read->ms);
        return true;
      }
      std::lock_guard listing(mutex_);
      auto guard = state->catalog.lock();
      if (!guard || !(*guard)->has_value() || (***guard).db().serial() != connection) continue;
      Database& db = (***guard).db();
      if (kept_.connection == connection) return true;  // a call was first
      if (db.in_transaction()) return false;           // looked at again shortly
      const auto started = std::chrono::steady_clock::now();
      if (auto r = bring_up_to_date(db, &counters_.opening_reads); !r) {
        log::warn(kLogTarget, "[specialties] lecture d'ouverture de la liste par spécialité : {}", r.error());
      } else {
        log_opening_read(ms_since(started));
      }
      return true;
    }
    return false;
  }

  static std::int64_t ms_since(std::chrono::steady_clock::time_point started) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  }

  void log_opening_read(std::int64_t ms) const {
    log::info(kLogTarget, "[specialties] liste par spécialité lue à l'ouverture : {} séances en {} ms", kept_.rows.size(),
              ms);
  }

  struct ApartRead {
    std::int64_t seq = 0;
    std::vector<SpecialtySession> rows;
    std::int64_t ms = 0;
  };

  // The whole listing and the notes' counter, read on a read-only
  // connection of its own; nothing when that cannot be done.
  static std::optional<ApartRead> read_apart(const std::filesystem::path& file) {
    if (file.empty()) return std::nullopt;
    const auto started = std::chrono::steady_clock::now();
    auto read = [&]() -> Result<ApartRead> {
      OSTREL_TRY(auto conn, Database::open(file, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX));
      OSTREL_CHECK(conn.execute_batch("BEGIN"));
      ApartRead r;
      OSTREL_TRY(r.seq, high_water(conn));
      OSTREL_TRY(r.rows, read_sessions_by_specialty(conn, std::nullopt, std::nullopt));
      OSTREL_CHECK(conn.execute_batch("COMMIT"));
      return r;
    }();
    if (!read) {
      log::debug(kLogTarget, "[specialties] lecture d'ouverture à part impossible : {}", read.error());
      return std::nullopt;
    }
    read->ms = ms_since(started);
    return std::move(*read);
  }

  // The opening step's thread and the catalog states it looks in.
  class Opener {
   public:
    explicit Opener(Listing& listing) : listing_(listing) {}
    ~Opener() {
      {
        std::lock_guard lock(mutex_);
        stopping_ = true;
      }
      wake_.notify_all();
      if (thread_.joinable()) thread_.join();
    }

    void watch(const std::shared_ptr<CatalogState>& state) {
      std::lock_guard lock(mutex_);
      std::erase_if(states_, [](const auto& w) { return w.expired(); });
      states_.push_back(state);
    }

    void opened(std::uint64_t connection) {
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        pending_ = connection;  // an older opening not yet handed over is of no more use
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
      }
      wake_.notify_all();
    }

    void wait_idle() {
      std::unique_lock lock(mutex_);
      idle_.wait(lock, [&] { return !pending_ && !busy_; });
    }

   private:
    // How long an opened catalog is looked for in the states (one that no
    // state takes, such as a copy's check, is then let go).
    static constexpr auto kLookFor = std::chrono::seconds(10);
    static constexpr auto kLookAgain = std::chrono::milliseconds(20);

    void run() {
      std::unique_lock lock(mutex_);
      for (;;) {
        wake_.wait(lock, [&] { return stopping_ || pending_; });
        if (stopping_) return;
        const std::uint64_t connection = *pending_;
        pending_.reset();
        busy_ = true;
        const auto until = std::chrono::steady_clock::now() + kLookFor;
        for (;;) {
          std::vector<std::shared_ptr<CatalogState>> states;
          for (const auto& w : states_)
            if (auto s = w.lock()) states.push_back(std::move(s));
          lock.unlock();
          const bool done = listing_.read_opened(states, connection);
          states.clear();
          lock.lock();
          if (done || stopping_ || pending_ || std::chrono::steady_clock::now() > until) break;
          wake_.wait_for(lock, kLookAgain, [&] { return stopping_ || pending_.has_value(); });
        }
        busy_ = false;
        if (!pending_) idle_.notify_all();
      }
    }

    Listing& listing_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::vector<std::weak_ptr<CatalogState>> states_;
    std::optional<std::uint64_t> pending_;
    bool busy_ = false;
    bool stopping_ = false;
    std::thread thread_;
  };

  Opener& opener() { return opener_; }

 private:
  void keep(std::uint64_t connection, std::int64_t seq, std::vector<SpecialtySession> rows) {
    kept_.connection = connection;
    kept_.last_seq = seq;
    kept_.rows = std::move(rows);
    kept_.texts.clear();
  }

  void forget() {
    kept_.connection = 0;
    kept_.rows.clear();
    kept_.rows.shrink_to_fit();
    kept_.texts.clear();
  }

  // Under the catalog's lock, outside any transaction. `whole_reads`
  // counts a whole read.
  Status bring_up_to_date(Database& db, std::uint64_t* whole_reads = nullptr) {
    if (kept_.connection == db.serial()) {
      auto followed = follow_notes(db);
      if (followed && *followed) return {};
      if (!followed) log::warn(kLogTarget, "[specialties] notes de changement illisibles : {}", followed.error());
    }
    forget();
    auto seq = high_water(db);
    OSTREL_TRY(auto rows, read_sessions_by_specialty(db, std::nullopt, std::nullopt));
    ++*(whole_reads ? whole_reads : &counters_.whole_reads);
    // Without its notes the listing is read whole at every call.
    if (seq) keep(db.serial(), *seq, std::move(rows));
    else {
      kept_.rows = std::move(rows);
      log::warn(kLogTarget, "[specialties] journal de la liste par spécialité absent : {}", seq.error());
    }
    return {};
  }

  // True when the kept rows now stand for the catalog; false when the notes
  // cannot say what changed (the whole listing is then read again).
  Result<bool> follow_notes(Database& db) {
    OSTREL_TRY(auto seq, high_water(db));
    if (seq == kept_.last_seq) return true;
    if (seq < kept_.last_seq || seq - kept_.last_seq > kMaxFollowedNotes) return false;

    std::unordered_set<std::string> sessions, patients, scenarios;
    std::int64_t expected = kept_.last_seq + 1;
    bool gap = false;
    OSTREL_CHECK(db.query_each(
        kNotesSql,
        [&](const Row& r) -> Status {
          if (gap) return {};
          OSTREL_TRY(auto at, r.get<std::int64_t>(0));
          OSTREL_TRY(auto kind, r.get<std::string>(1));
          OSTREL_TRY(auto key, r.get<std::string>(2));
          if (at != expected) {
            gap = true;  // pruned, or not written in order
            return {};
          }
          ++expected;
          if (kind == "s") sessions.insert(std::move(key));
          else if (kind == "p") patients.insert(std::move(key));
          else if (kind == "x") scenarios.insert(std::move(key));
          return {};
        },
        kept_.last_seq));
    // Every note up to the counter read above must have been seen.
    if (gap || expected - 1 < seq) return false;
    if (sessions.size() > kMaxFollowedSessions) return false;

    auto add_sessions_of = [&](std::string_view sql, const std::unordered_set<std::string>& keys) -> Status {
      if (keys.empty()) return {};
      return db.query_each(
          sql,
          [&](const Row& r) -> Status {
            OSTREL_TRY(auto id, r.get<std::string>(0));
            sessions.insert(std::move(id));
            return {};
          },
          json_array_of(keys));
    };
    OSTREL_CHECK(add_sessions_of(kSessionsOfPatientsSql, patients));
    OSTREL_CHECK(add_sessions_of(kSessionsOfScenariosSql, scenarios));
    if (sessions.size() > kMaxFollowedSessions) return false;

    std::vector<SpecialtySession> fresh;
    if (!sessions.empty()) {
      OSTREL_TRY(fresh, read_sessions_by_specialty(db, std::nullopt, json_array_of(sessions)));
    }
    merge(sessions, patients, std::move(fresh));
    kept_.last_seq = expected - 1;
    kept_.texts.clear();
    ++counters_.partial_reads;
    return true;
  }

  // Takes out the entries of `sessions` and of `patients`, puts `fresh` in
  // place and counts again the sessions of each patient and specialty whose
  // entries changed.
  void merge(const std::unordered_set<std::string>& sessions, const std::unordered_set<std::string>& patients,
             std::vector<SpecialtySession> fresh) {
    auto& rows = kept_.rows;
    std::unordered_set<std::string> recount;
    for (const auto& e : fresh) recount.insert(e.patient_id);
    std::erase_if(rows, [&](const SpecialtySession& e) {
      if (!sessions.contains(e.id) && !patients.contains(e.patient_id)) return false;
      recount.insert(e.patient_id);
      return true;
    });
    std::sort(fresh.begin(), fresh.end(), listing_order_before);
    const auto middle = static_cast<std::ptrdiff_t>(rows.size());
    std::move(fresh.begin(), fresh.end(), std::back_inserter(rows));
    std::inplace_merge(rows.begin(), rows.begin() + middle, rows.end(), listing_order_before);
    if (recount.empty()) return;
    std::unordered_map<std::pair<std::string_view, std::string_view>, std::int32_t, PairHash> counts;
    for (const auto& e : rows)
      if (recount.contains(e.patient_id)) ++counts[{e.patient_id, *e.specialty_id}];
    for (auto& e : rows)
      if (recount.contains(e.patient_id)) e.sessions_count = counts.find({e.patient_id, *e.specialty_id})->second;
  }

  std::mutex mutex_;
  Kept kept_;
  SpecialtyListingCounters counters_;
  // Last: its thread stops before the rest goes away.
  Opener opener_{*this};
};

Listing& listing() {
  static Listing instance;
  return instance;
}

}  // namespace

Result<std::shared_ptr<const std::string>> kept_sessions_by_specialty(CatalogState& state,
                                                                      const std::optional<std::string>& specialty,
                                                                      perf::Probe* probe) {
  return listing().answer(state, specialty, probe);
}

SpecialtyListingCounters specialty_listing_counters() { return listing().counters(); }

void specialty_listing_wait_idle() { listing().opener().wait_idle(); }

Status specialty_listing_opened(Database& db) {
  if (db.serial() == 0) return {};
  OSTREL_TRY(auto sessions, db.query_value<std::int64_t>("SELECT COUNT(*) FROM sessions"));
  if (sessions < kOpeningReadFrom) return {};  // read at the first call, at little cost
  listing().opener().opened(db.serial());
  return {};
}

Status ensure_specialty_listing_notes(Database& db) { return db.execute_batch(kNotesSchema); }

void install_specialty_listing_opening(const std::shared_ptr<CatalogState>& state) {
  if (state) listing().opener().watch(state);
  add_opening_extra("journal de la liste des séances par spécialité", &ensure_specialty_listing_notes);
  add_opening_extra("lecture de la liste des séances par spécialité", &specialty_listing_opened);
}

}  // namespace ostrel::catalog
