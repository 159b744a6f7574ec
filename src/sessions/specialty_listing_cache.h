#pragma once
// The sessions-by-specialty listing kept in memory between catalog changes.
//
// The rows of every specialty are kept, in the listing's order, for the
// open catalog's connection, with the number of the last change note they
// account for. The catalog's triggers note in `specialty_listing_notes`
// which session, patient or shooting scenario a write touched (whichever
// connection made it); the next call reads the notes written since, reads
// again only the sessions they name and puts them back in place. The whole
// listing is read again on the first call for a connection, when the notes
// cannot say what changed (notes pruned, numbering gone back, very many
// changes) and inside an open transaction (read for that call alone).
//
// Right after a catalog of many sessions opens, a thread of the listing
// waits for the catalog to be handed to the application's catalog state and
// reads its whole listing there (under the catalog's lock, on its one
// connection), so that the home page's first call finds it kept.
//
// Locks: the listing's own lock is always taken before the catalog's, and
// never while the catalog's is held. The answer's text is written after
// the catalog's lock is released.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/result.h"

namespace ostrel {
struct CatalogState;
namespace perf {
class Probe;
}
}  // namespace ostrel

namespace ostrel::catalog {

class Database;

// The JSON text of `list_sessions_by_specialty` for one specialty (none:
// every specialty). `probe`, when given, is marked when the catalog's lock
// is held.
Result<std::shared_ptr<const std::string>> kept_sessions_by_specialty(CatalogState& state,
                                                                      const std::optional<std::string>& specialty,
                                                                      perf::Probe* probe = nullptr);

// How the kept rows were brought up to date since the process started.
struct SpecialtyListingCounters {
  std::uint64_t whole_reads = 0;    // the whole listing read on a call
  std::uint64_t partial_reads = 0;  // only the noted sessions read again
  std::uint64_t opening_reads = 0;  // the whole listing read right after an opening
};
SpecialtyListingCounters specialty_listing_counters();

// Waits until no opening read is pending or running (tests, benches).
void specialty_listing_wait_idle();

// The change notes' table and triggers, made at every opening (IF NOT
// EXISTS); the schema version is left alone.
Status ensure_specialty_listing_notes(Database& db);

// The opening step: a catalog of many sessions has its listing read on the
// listing's thread once a watched catalog state holds it.
Status specialty_listing_opened(Database& db);
// Watches `state` (none: no state) and adds ensure_specialty_listing_notes
// and specialty_listing_opened to every opening.
void install_specialty_listing_opening(const std::shared_ptr<CatalogState>& state);

}  // namespace ostrel::catalog
