#pragma once
// The per-device journal of photo edits (`photo_edit_events`): every change
// of a photo's history is recorded here with its time and the workstation
// that made it, so that office-server sync can rebuild the history on every
// device from the merged events.
#include <optional>
#include <string>
#include <string_view>

#include "catalog/database.h"
#include "core/result.h"

namespace ostrel::edit_journal {

// The journal's time text: UTC "YYYY-MM-DD HH:MM:SS.mmm" (23 characters).
std::string now_utc();

// This workstation's id in the journal: the hardware identifier, or
// "inconnu" when it cannot be read. Computed once per process.
const std::string& device_id();

// The optional texts of an event.
using OptText = std::optional<std::string>;

// Inserts one event and answers its id (a new UUID). Error:
// "journal d'édition : {database error}"; nothing is written then.
// The caller holds the catalog lock.
Result<std::string> record_event_at(catalog::Database& db, std::string_view photo_id, std::string_view created_at,
                                    std::string_view kind, const OptText& edit_type = {},
                                    const OptText& parameter_path = {}, const OptText& parameter_value = {},
                                    const OptText& target_event_id = {});
// The same, created now.
Result<std::string> record_event(catalog::Database& db, std::string_view photo_id, std::string_view kind,
                                 const OptText& edit_type = {}, const OptText& parameter_path = {},
                                 const OptText& parameter_value = {}, const OptText& target_event_id = {});

}  // namespace ostrel::edit_journal
