#pragma once
// The FTP upload server's managed state and the operations behind its
// commands: start (bound to a session and a patient), stop, status, the
// pending transfers, the ingest queue of a run and the cleaning of the
// upload folder. The command handlers in ftp_commands.cpp only read their
// arguments and call these.
#include "core/json_fwd.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "capture/ftp_server.h"
#include "capture/ftp_transfers.h"
#include "capture/capture.h"
#include "core/result.h"

namespace ostrel {
class App;
}

namespace ostrel::capture {

// The client that logged in (the latest login still connected).
struct ConnectedDevice {
  std::string ip_address;    // "Connecté (trace: {})"
  std::string connected_at;  // RFC 3339, UTC, "+00:00"
};
OrderedJson to_json(const ConnectedDevice& d);

struct FtpServerInfo {
  std::string ip_address;
  std::uint16_t port = 0;
  std::string upload_path;
};
OrderedJson to_json(const FtpServerInfo& i);

struct FtpStatus {
  bool is_running = false;
  std::uint16_t port = 0;
  std::optional<ConnectedDevice> connected_device;
};
OrderedJson to_json(const FtpStatus& s);

// What the program fixes and the tests change.
struct FtpServerOptions {
  std::uint16_t port = 2121;
  std::uint16_t passive_first = 50000;
  std::uint16_t passive_last = 50100;
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(600)};
  std::chrono::milliseconds passive_timeout{std::chrono::seconds(15)};
  std::chrono::milliseconds login_delay{std::chrono::milliseconds(500)};
  std::chrono::milliseconds login_timeout{std::chrono::seconds(30)};
  unsigned max_connections_per_address = 8;
  // The address cameras are told to use; empty: camera_facing_address.
  std::function<Result<std::string>()> local_ip;
  FtpTransfers::Clock clock;                      // empty: the system clock
};

// The clients logged in, in login order, behind a lock of their own (the
// presence notifications never wait on the server state's lock).
class Presence {
 public:
  void login(std::string trace, ConnectedDevice device);
  void logout(const std::string& trace);
  void clear();
  std::optional<ConnectedDevice> latest() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, ConnectedDevice>> logins_;
};

class FtpServerState {
 public:
  FtpServerState(App& app, std::filesystem::path upload_path, FtpServerOptions options = {});
  ~FtpServerState();

  // The state's read-write lock: written by start and stop, read by the
  // status and the pending transfers.
  mutable std::shared_mutex lock;
  bool is_running = false;
  std::uint16_t port;
  std::filesystem::path upload_path;
  std::optional<std::string> session_id;
  std::optional<std::string> patient_id;
  std::unique_ptr<FtpServer> server;      // the running server
  std::shared_ptr<RunTarget> target;      // session and patient of queued photos
  std::shared_ptr<FtpTransfers> transfers;
  Presence presence;
  App& app;
  FtpServerOptions options;
};

// The address a camera reaches this workstation at: the source address of
// the route to the internet, else (no default route: a camera network of
// its own) the first IPv4 address of an interface other than loopback.
Result<std::string> camera_facing_address();

// Registers the state (start-up): upload folder of the open catalog, else
// "upload" in the application-data folder.
void register_ftp_state(App& app);

Result<FtpServerInfo> ftp_start_server(FtpServerState& state, const std::string& session_id,
                                       const std::string& patient_id);
Status ftp_stop_server(FtpServerState& state);
FtpStatus ftp_get_status(const FtpServerState& state);
FtpPendingTransfers ftp_pending_transfers(const FtpServerState& state);

// Stops a running server without a word (end of the program): the ingest
// queue then handles what is queued, and the photos waiting for a busy
// catalog stop waiting (their notes stay for the next start).
void shut_down_ftp_server(FtpServerState& state);

// At each opening of a catalog, while the server is stopped: the photos an
// earlier run answered 226 for and did not file are queued again (a queue
// of their own, each to the session it was sent for).
void recover_received_uploads(FtpServerState& state);

// The ingest queue of one run: each photo in turn, until the channel closes.
// A photo the busy catalog could not take is tried again after a pause on
// the application's filing wake (capture/filing_retry.h).
void run_ingest_queue(App& app, IngestChannel::Receiver rx, std::shared_ptr<FtpTransfers> transfers,
                      std::shared_ptr<RunTarget> target);
// One photo: completeness check, import into its session, deletion (or,
// refused, handed to the user). CatalogBusy: the catalog could not take it
// now, nothing of it changed.
enum class IngestDone { Handled, CatalogBusy };
IngestDone ingest_received(App& app, const IngestItem& item);

// Whether `folder` is the FTP upload folder (the open catalog's, or the one
// the server receives into) or a folder inside it: what another capture
// path holds there would be in reach of the FTP clients.
bool inside_ftp_upload_folder(App& app, const std::filesystem::path& folder);

// Empties the upload folder of the files left there (created when missing).
// clean_upload_directory (capture.h) guards it for callers outside the server.
Status clean_upload_folder(const std::filesystem::path& folder);

}  // namespace ostrel::capture
