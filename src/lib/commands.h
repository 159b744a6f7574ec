#pragma once
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>
#include <string_view>

// Binding of every area's command handlers to the command table.
namespace ostrel {

class Dispatcher;

// Binds every handler built so far; the other names of the table answer
// "Commande {} pas encore disponible".
void register_all_commands(Dispatcher& dispatcher);

// The shell's own commands (logging, probes).
void register_shell_commands(Dispatcher& dispatcher);
void register_settings_commands(Dispatcher& dispatcher);
void register_system_info_commands(Dispatcher& dispatcher);
void register_catalog_store_commands(Dispatcher& dispatcher);
void register_desktop_commands(Dispatcher& dispatcher);
void register_gpu_commands(Dispatcher& dispatcher);
void register_session_commands(Dispatcher& dispatcher);
void register_patient_commands(Dispatcher& dispatcher);
void register_ingest_commands(Dispatcher& dispatcher);
void register_history_commands(Dispatcher& dispatcher);
void register_browse_commands(Dispatcher& dispatcher);
void register_preview_commands(Dispatcher& dispatcher);
// Starts the preview engine thread, manages its handle and installs the
// "preview" scheme (first step of setup).
std::expected<void, std::string> start_preview_engine(class App& app);
// Stops the preview engines (also those still starting) before the program ends.
void stop_preview_engines();
void register_export_commands(Dispatcher& dispatcher);
void register_boards_commands(Dispatcher& dispatcher);
void register_thumbnails_commands(Dispatcher& dispatcher);
// The thumbnail regeneration queue: started (managed with its hook) during
// setup, stopped before the program ends.
void start_thumbnail_queue(class App& app);
void stop_thumbnail_queue(class App& app);
void register_mail_commands(Dispatcher& dispatcher);
void register_look_match_commands(Dispatcher& dispatcher);
void register_pdf_commands(Dispatcher& dispatcher);
void register_analysis_commands(Dispatcher& dispatcher);
void register_capture_commands(Dispatcher& dispatcher);
void register_nikon_commands(Dispatcher& dispatcher);
// The remote viewer's commands (paired tablets, outbox, window capture).
void register_remote_commands(Dispatcher& dispatcher);

// The text of a front-end log line: "[JS] message", or "[JS] message | data"
// with the data as compact JSON when it is present and not null.
std::string frontend_log_line(std::string_view message, const nlohmann::json* data);

}  // namespace ostrel
