/*
 * Appends edit events to photo_edit_events, one insert per call. record_event stamps the present
 * time and passes on to record_event_at, which adds a new UUID, the workstation id and its own
 * updated_at. An event given an earlier created_at therefore still shows when it was written.
 */
#include "history/edit_journal.h"

#include <fmt/core.h>

#include "core/time.h"
#include "core/uuid.h"
#include "system_info/network.h"

namespace ostrel::edit_journal {

std::string now_utc() {
  // "2024-01-02T12:34:56.700Z" -> "2024-01-02 12:34:56.700"
  std::string text = format_rfc3339(ostrel::now_utc(), SecondsFormat::Millis, true);
  // The fixed-width result sorts as text in time order; a change of separator or precision would
  // break comparisons with rows already stored.
  if (auto t = text.find('T'); t != std::string::npos) text[t] = ' ';
  if (!text.empty() && text.back() == 'Z') text.pop_back();
  return text;
}

const std::string& device_id() {
  static const std::string id = [] {
    // The fallback is kept as well: after one failed read, "inconnu" remains the id until the
    // process ends.
    auto hw = network::get_hardware_id();
    return hw ? *hw : std::string("inconnu");
  }();
  return id;
}

Result<std::string> record_event_at(catalog::Database& db, std::string_view photo_id, std::string_view created_at,
                                    std::string_view kind, const OptText& edit_type,
                                    const OptText& parameter_path, const OptText& parameter_value,
                                    const OptText& target_event_id) {
  std::string id = uuid_v4();
  auto inserted = db.execute(
      "INSERT INTO photo_edit_events (id, photo_id, created_at, device_id, kind, edit_type, parameter_path, "
      "parameter_value, target_event_id, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
      id, photo_id, created_at, device_id(), kind, edit_type, parameter_path, parameter_value, target_event_id, now_utc());
  if (!inserted) return fail(fmt::format("journal d'édition : {}", inserted.error()));
  return id;
}

Result<std::string> record_event(catalog::Database& db, std::string_view photo_id, std::string_view kind,
                                 const OptText& edit_type, const OptText& parameter_path,
                                 const OptText& parameter_value, const OptText& target_event_id) {
  return record_event_at(db, photo_id, now_utc(), kind, edit_type, parameter_path, parameter_value, target_event_id);
}

}  // namespace ostrel::edit_journal
