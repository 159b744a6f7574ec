#pragma once
// The whole catalog's live photos counted per session once, kept with the
// connection that asked and brought up to date as photos change, with the
// qualifying sessions last read, so that the filter statistics add up the
// counts of their qualifying sessions instead of walking every photo
// (filter_counts.cpp).
#include <optional>

#include "browse/filter_walk.h"

namespace ostrel::browse::filter_walk {

struct Kept;

// The connection's kept counts, brought up to date. Called inside a
// transaction that the caller opened for the whole answer, so that the
// counts and the caller's own reads see one state of the catalog.
Result<Kept*> kept_counts(Database& db);

// The qualifying sessions of the whole catalog (demo patients left out or
// not) kept with the counts; empty when they are to be read again (never
// read, or a session or patient changed since). The caller reads and puts
// them there.
std::optional<Qualifying>& kept_sessions(Kept& kept, bool exclude_demo);

// Adds to `c` the kept counts of the sessions of `session_ids` (numbered as
// c's tallies). False when the kept counts cannot give the walk's answer: a
// counted photo holds a flag of a type the walk refuses (its error names
// the first such photo in id order).
bool add_kept_counts(const Kept& kept, const IdTable& session_ids, PhotoCounts& c);

// Tests: the whole catalog's photos counted in that many slices side by
// side whatever its size (0: as its size and the free processors decide).
void force_count_slices(std::size_t slices);

}  // namespace ostrel::browse::filter_walk
