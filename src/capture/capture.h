#pragma once
// Camera capture without the phone: the FTP upload server (port 2121) with
// its ingest queue, and the cleaning of the catalog's upload folder.
#include <filesystem>
#include <string_view>

#include "core/result.h"

namespace ostrel {
class App;
class Dispatcher;

// ftp_start_server, ftp_stop_server, ftp_get_status, ftp_pending_transfers,
// ftp_get_credentials.
void register_capture_commands(Dispatcher& dispatcher);
}  // namespace ostrel

namespace ostrel::capture {

// Start-up: registers the FTP server's managed state (nothing listens yet).
void register_ftp_state(App& app);

// End of the program: stops a running FTP server; its ingest queue handles
// what was already queued.
void shut_down_ftp(App& app);

// Start-up: registers the hot folder's managed state (nothing is watched).
void register_hotfolder_state(App& app);

// End of the program: stops the hot folder and waits for the files it was
// handling (bounded).
void shut_down_hotfolder(App& app);

// Start-up: builds and registers the capture token's state and binds UDP
// port 9002 (degraded when it cannot); end of the program: its tasks end.
void register_capture_token_state(App& app);
void shut_down_capture_token(App& app);

// Makes sure the upload folder exists and deletes the files left in it,
// unless the FTP server runs or still has uploads or imports pending (its
// files are then not leftovers). Success when skipped.
Status clean_upload_directory(App& app, const std::filesystem::path& folder);

}  // namespace ostrel::capture
