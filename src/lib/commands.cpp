#include "lib/commands.h"

#include "bridge/bridge.h"

#include "lib/dispatch.h"
#include "mobile/mobile.h"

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
}

}  // namespace ostrel
