#pragma once
// Office-server synchronisation, catalog side: the records that travel to and
// from the office server, the projection of catalog rows and their digests,
// the per-server state, the collection of local changes, the photo edit
// journal's materialisation and the merge of rows received from elsewhere
// (a pull page, or the lines of a received case package).
//
// Functions that take the `CatalogState` lock it for their own statements
// (never across a network request) and answer "Aucun catalogue ouvert." or
// the poisoned-lock text when they cannot use it. Functions that take a
// `catalog::Database&` run on a connection the caller already holds.
#include <functional>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog/catalog_state.h"
#include "catalog/database.h"
#include "catalog/local_columns.h"
#include "core/json_fwd.h"
#include "core/result.h"

namespace ostrel::sync {

// ---- wire records ----------------------------------------------------------

// One changed row (or deletion) pushed by this workstation.
struct SyncRow {
  std::string table_name;
  std::string record_id;
  std::string row_updated_at;
  std::string payload_json;               // the projection, as JSON text
  std::optional<std::string> media_hash;  // left out of the JSON when absent
  bool operator==(const SyncRow&) const = default;
};

struct PushRequest {
  std::vector<SyncRow> rows;
};

struct PushResponse {
  std::uint64_t accepted = 0;
  std::uint64_t ignored = 0;
  std::int64_t server_seq = 0;
};

// One row of a pull page; also built from parked rows and case packages.
struct PulledRow {
  std::int64_t server_seq = 0;
  std::string table_name;
  std::string record_id;
  std::string row_updated_at;
  std::string payload_json;
  std::string origin_device_id;
  bool operator==(const PulledRow&) const = default;
};

struct PullResponse {
  std::vector<PulledRow> rows;
  std::int64_t server_seq = 0;
};

struct SyncMeta {
  std::uint32_t protocol_version = 0;
  std::string receiver_version;
  std::optional<std::string> cabinet_id;
  std::int64_t server_seq = 0;
  std::int64_t cursor = 0;
  std::string practitioner_id;
  std::optional<std::uint64_t> disk_free_bytes;
  std::optional<std::uint64_t> disk_total_bytes;
  bool accepting_writes = true;
  bool disk_low = false;
  std::optional<std::string> receiver_id;
};

// Compact JSON text (keys in field order, no blanks).
std::string write_sync_row(const SyncRow& row);
std::string write_push_request(const PushRequest& request);
// Writers of the answers, for test peers and fixtures.
std::string write_push_response(const PushResponse& response);
std::string write_pull_response(const PullResponse& response);
std::string write_sync_meta(const SyncMeta& meta);

// Strict readers of a whole answer body: exactly one JSON value (blanks
// around it allowed), unknown keys skipped, a known key twice, a missing
// required key, a wrong type or an out-of-range integer refused. Errors end
// with "at line L column C".
Result<SyncMeta> read_sync_meta(std::string_view body);
Result<PushResponse> read_push_response(std::string_view body);
Result<PullResponse> read_pull_response(std::string_view body);
Result<PushRequest> read_push_request(std::string_view body);

// ---- projection ------------------------------------------------------------

// The version tag of the digest rule.
inline constexpr std::string_view kDigestVersion = "digest-v7";

// The sixteen replicated tables, in collection order.
std::span<const std::string_view> replicated_tables();
bool is_replicated_table(std::string_view table);
// The columns of a table that never leave this workstation (paths of the
// media tree, caches, counters, the local edit cursor); empty for others.
using catalog::local_only_columns;

// The table's columns in declaration order minus its local-only columns;
// empty for a table that does not exist. `table` is one of the replicated
// tables, never outside input.
Result<std::vector<std::string>> columns(catalog::Database& db, std::string_view table);
// The names joined with ", ", as a statement lists them.
std::string column_list(std::span<const std::string> names);
// The projection object of a result row whose result columns are `names`
// in order (a sorted map: keys in byte order).
Result<Json> row_to_json(const catalog::Row& row, std::span<const std::string> names);
// The same from the statement that has just stepped onto the row; this form
// also reads text cells that are not valid UTF-8 (U+FFFD in their place),
// which the row layer refuses.
Result<Json> row_to_json(const catalog::Statement& stmt, std::span<const std::string> names);
// The written form of a projection object (and of any JSON value): compact,
// keys in byte order, minimal escapes, shortest doubles ("1.0", "1e16").
std::string canonical_json(const Json& value);
void append_canonical_json(std::string& out, const Json& value);
// The projection digest: 64 lower-case hexadecimal digits.
std::string digest(const Json& projection);
// What a deletion of (table, id) carries, as pushed and as its digest is
// recorded whichever way it was exchanged.
Json tombstone_payload(std::string_view table, std::string_view id, std::string_view deleted_at);

// ---- per-server state ------------------------------------------------------

// "specialities,…,photo_edit_events|pull-v2".
std::string table_set_tag();

struct ServerState {
  std::string push_watermark;
  std::int64_t pull_cursor = 0;
};
Result<ServerState> read_state(CatalogState& state, std::string_view fingerprint);
Status write_cursor(CatalogState& state, std::string_view fingerprint, std::int64_t cursor);
// The pull cursor to use: 0 (after storing the new tag) when the stored
// table set differs from this build's.
Result<std::int64_t> check_table_set(CatalogState& state, std::string_view fingerprint, std::int64_t cursor);
// The push watermark to use: empty (after storing the tag) when the stored
// digest version differs from kDigestVersion.
Result<std::string> check_digest_version(CatalogState& state, std::string_view fingerprint,
                                         std::string watermark);

// ---- change collection -----------------------------------------------------

struct DigestRecord {
  std::string table_name;
  std::string record_id;
  std::string digest;      // exchange_digest of a row; digest of a deletion
  std::string updated_at;  // the row's date as pushed
  // The row's date when it was read, when the push dates it anew (empty
  // otherwise): once the server took it, the row is given the pushed date
  // if it still holds the one it was read with.
  std::string dated_from;
  // A row a case package brought that was never exchanged since: it is in
  // step only once the server is known to have taken it (a colleague's copy
  // of the package's version may have come first).
  bool package_first = false;
  bool operator==(const DigestRecord&) const = default;
};

// A row a collection looked at and left for a later push.
struct HeldRow {
  std::string table_name;
  std::string record_id;
  bool operator==(const HeldRow&) const = default;
};

struct Collected {
  std::vector<SyncRow> rows;  // tables in collection order, then deletions
  // The greatest date read or pushed, capped at the current time: the push
  // watermark an earlier build of the program goes by.
  std::string watermark;
  std::vector<DigestRecord> digests;
  // The last entry of the log of changed rows the collection covers: the
  // server's push position once it took the rows.
  std::int64_t position = 0;
  // Rows changed that go with a later push: a change made in the second its
  // row was last exchanged (sent once that second is over), and, before the
  // pull, the rows a case package brought that were never exchanged since
  // (sent after it: the server may give a version of its own, the
  // practice's, which the package's gives way to).
  std::vector<HeldRow> held;
};

// Before or after the pull of a run.
enum class PushPhase { BeforePull, AfterPull };

struct CollectFrom {
  // The server's push position; none reads the whole catalog.
  std::optional<std::int64_t> position;
  PushPhase phase = PushPhase::AfterPull;
};

// The rows and deletions whose travelling content differs from the version
// last exchanged with the office server, among those the log of changed
// rows holds after `from.position` (every row when there is none, or when
// the log was started again since). Nothing is written: a row changed in
// the second of its exchange travels dated one second after it, and is
// given that date only once the server took it; until that second is over
// it waits. The read is one transaction: what is changed after it comes
// after the position it answers.
Result<Collected> collect_changes(CatalogState& state, const CollectFrom& from = {});
Result<Collected> collect_changes(catalog::Database& db, const CollectFrom& from = {});
// The push position of a server, none before its first push (or once the
// digest rule changed).
Result<std::optional<std::int64_t>> read_push_position(CatalogState& state, std::string_view fingerprint);
// What the server's answers said of a push: the tables it refused, and the
// rows a case package brought, sent in a batch of which it took fewer rows
// than it was sent (it may hold a colleague's copy of them).
struct PushAnswered {
  std::set<std::string, std::less<>> refused;
  std::set<std::pair<std::string, std::string>> unconfirmed;
};
// Records, in one transaction, once the server answered the push: the
// version exchanged of every row it took and the date pushed where the
// push dated a row anew; the held rows, the rows of refused tables and the
// unconfirmed ones noted again after the new position; the position and
// the watermark (which does not move when a table was refused).
Status commit_push(CatalogState& state, std::string_view fingerprint, const Collected& collected,
                   const PushAnswered& answered = {});

// ---- the version last exchanged with the office server --------------------

// What a replicated row held the last time it was exchanged with the office
// server (pushed and answered, or pulled and applied here): the digest of
// what travels of it and its date then. Two rules follow from it, whatever
// moved the row's `updated_at` since (a stamp of an earlier build, a write
// that changed nothing):
// - a row whose travelling content is still the exchanged one is no newer
//   than the exchanged date when a row from elsewhere comes in;
// - a row whose travelling content is still the exchanged one is not
//   pushed; one whose content differs always is, dated strictly after the
//   exchanged date (a change made in the second of the exchange, or one
//   that came with no date of its own, like a content hash filled in later).
// The digest leaves out the columns a colleague reads again from its own
// files (`derivable_columns`): their change alone is no news. Kept in
// `sync_row_exchanged`, a table of this workstation made on first use (as
// `sync_pending_rows` is), the one record of the last exchange of a row;
// `sync_row_digest` still holds the deletions pushed, and the digests of
// rows exchanged by builds that kept no exchanged version, which collection
// still reads for those rows.
//
// Beside it, `sync_row_package` keeps the digest of the version a case
// package brought of a row: while the row still holds it, no one here
// changed it, and it is no edit of this practice: it gives way to the
// office server's version, and a copy of it coming back from the server
// never beats an edit made here.
struct ExchangedVersion {
  std::string digest;
  std::string updated_at;
  // True when `exchange_digest` is the digest of what this version held.
  // Versions recorded by an earlier build hold the whole projection's
  // digest (`digest`), derivable columns included.
  bool holds(std::string_view exchanged_digest, const Json& projection) const;
};
// The digest recorded for a row's exchange: "x1:" and the projection digest
// without the derivable columns.
std::string exchange_digest(std::string_view table, const Json& projection);
// `updated_at` one second later, in whole seconds (the text itself when it
// does not read as a catalog date).
std::string one_second_after(std::string_view updated_at);
// The tables of the exchange records, the push positions and the package
// versions, made on first use.
Status ensure_exchanged_table(catalog::Database& db);
// Reads and writes the exchanged versions on a connection the caller holds,
// each statement prepared once.
class ExchangedVersions {
 public:
  explicit ExchangedVersions(catalog::Database& db) : db_(db) {}
  // None for a row never exchanged (or when the look-up fails).
  std::optional<ExchangedVersion> find(std::string_view table, std::string_view id);
  Status record(std::string_view table, std::string_view id, std::string_view digest, std::string_view updated_at);
  // The digest of a deletion pushed or received (it has no version of its
  // own), in `sync_row_digest`.
  Status record_digest(std::string_view table, std::string_view id, std::string_view digest);
  // The version a case package brought of the row (its digest, and its
  // date by the clock of the practice that sent it), none when no package
  // brought one (or when the look-up fails).
  std::optional<ExchangedVersion> find_package(std::string_view table, std::string_view id);
  Status record_package(std::string_view table, std::string_view id, std::string_view digest,
                        std::string_view updated_at);

 private:
  catalog::Database& db_;
  std::optional<catalog::Statement> find_, version_, digest_, find_package_, package_;
};

// The origin of the rows of a received case package ("envoi:" and the case
// id): what they hold is not the office server's, so applying them records
// no exchange.
inline constexpr std::string_view kPackageOrigin = "envoi:";

// ---- the edit journal ------------------------------------------------------

struct DisplayFrame {
  double width = 0;
  double height = 0;
};

// The size this workstation shows the photo in while editing: its proxy's
// pixel size, else the original's size fitted into `long_edge`.
std::optional<DisplayFrame> local_display_frame(catalog::Database& db, std::string_view photo_id,
                                                const std::filesystem::path& catalog_root,
                                                std::uint32_t long_edge);
// A crop or straighten value carried into `frame` (unchanged when it cannot be).
std::string rescale_geometry(std::string_view value, const DisplayFrame& frame);
// Rebuilds the photo's history and cursor from its merged journal. True
// when something was rewritten. The rewrite is one savepoint: on failure the
// history stays as it was.
Result<bool> materialize_photo(catalog::Database& db, std::string_view photo_id,
                               const std::optional<DisplayFrame>& frame);
// Journals history rows written before the journal existed; answers the
// number of photos that had some.
Result<std::size_t> backfill_legacy_events(catalog::Database& db);

// ---- applying pulled rows --------------------------------------------------

struct ApplyReport {
  std::vector<std::string> edited_photo_ids;
  std::uint64_t applied = 0;
  std::uint64_t kept_local = 0;
  std::uint64_t pending = 0;
};

// The order rows are applied in: 0 for deletions, 1..12 for the replicated
// tables (parents first), 13 for any other name.
int apply_rank(std::string_view table);

struct ApplyOptions {
  // This workstation's hardware identifier (journal events that carry it
  // are its own and are not applied again); read from the system when empty.
  std::optional<std::string> hardware_id;
};

// Merges rows received from elsewhere in one transaction: parents first,
// deletions, journal events, the keep-local rule, unknown columns dropped,
// refused rows parked and retried, duplicate labels and specialities
// folded; then re-materialises the touched photos and removes the files of
// deleted rows. `proxy_long_edge` is the display-proxy size (0 unknown).
Result<ApplyReport> apply_rows(CatalogState& state, std::span<const PulledRow> rows, std::uint32_t proxy_long_edge,
                               const ApplyOptions& options = {});
// The same, with `before_commit` run inside the merge's transaction after
// the rows and before the commit: files that rows name move into place
// there (case import). Its failure rolls the whole merge back.
Result<ApplyReport> apply_rows(CatalogState& state, std::span<const PulledRow> rows, std::uint32_t proxy_long_edge,
                               const ApplyOptions& options,
                               const std::function<Status(catalog::Database&)>& before_commit);

// The description lines of the oldest parked rows (at most 20).
std::vector<std::string> describe_pending(catalog::Database& db);

}  // namespace ostrel::sync
