#pragma once
// The whole catalog's live photos counted per session once, kept with the
// connection that asked and brought up to date as photos change, so that
// the filter statistics add up the counts of their qualifying sessions
// instead of walking every photo (filter_counts.cpp).
#include "browse/filter_walk.h"

namespace ostrel::browse::filter_walk {

// Adds to `c` the kept counts of the sessions of `session_ids` (numbered as
// c's tallies), brought up to date first. Called inside a transaction that
// the caller opened for the whole answer, so that the counts and the
// caller's own reads see one state of the catalog. False when the kept
// counts cannot give the walk's answer: a counted photo holds a flag of a
// type the walk refuses (its error names the first such photo in id order).
Result<bool> add_kept_counts(Database& db, const IdTable& session_ids, PhotoCounts& c);

}  // namespace ostrel::browse::filter_walk
