/*
 * Passes one dispatcher through the register function of each area, which binds its handlers to
 * names of the command table. A name claimed by two areas stops the program during this pass, so a
 * clash shows at start-up and not at the first call.
 */
#include "lib/commands.h"

#include "bridge/bridge.h"
#include "envoi/envoi.h"

#include "lib/app.h"
#include "lib/dispatch.h"
#include "lib/managed_states.h"
#include "mobile/mobile.h"
#include "receiver/receiver.h"
#include "sync/cycle.h"

namespace ostrel {

void register_all_commands(Dispatcher& dispatcher) {
  register_shell_commands(dispatcher);
  register_settings_commands(dispatcher);
  register_system_info_commands(dispatcher);
  register_catalog_store_commands(dispatcher);
  register_desktop_commands(dispatcher);
  register_gpu_commands(dispatcher);
  register_session_commands(dispatcher);
  register_patient_commands(dispatcher);
  register_ingest_commands(dispatcher);
  register_history_commands(dispatcher);
  register_browse_commands(dispatcher);
  register_preview_commands(dispatcher);
  register_export_commands(dispatcher);
  register_boards_commands(dispatcher);
  register_thumbnails_commands(dispatcher);
  register_mail_commands(dispatcher);
  register_look_match_commands(dispatcher);
  register_pdf_commands(dispatcher);
  register_analysis_commands(dispatcher);
  register_capture_commands(dispatcher);
  register_nikon_commands(dispatcher);
  register_remote_commands(dispatcher);
  register_mobile_commands(dispatcher);
  register_bridge_commands(dispatcher);
  receiver::register_receiver_commands(dispatcher);
  sync::register_sync_commands(dispatcher);
  // The envoi commands are given a function to fetch the start-up path, looked up in the managed
  // state at each call, so that state may be added after registration.
  register_envoi_commands(dispatcher, [](App& app) -> std::optional<std::string> {
    auto st = app.state().try_get<EnvoiDemarrage>();
    if (!st) return std::nullopt;
    std::lock_guard lk(st->mutex);
    // Taken and cleared under the lock: the first caller gets the path, later ones get nothing
    // until it is set again.
    auto path = std::exchange(st->path, std::nullopt);
    return path ? std::optional<std::string>(path->string()) : std::nullopt;
  });
}

}  // namespace ostrel
