#pragma once
// The ingest server session: the front end's switch for capturing into one
// session (start, pause, resume, stop, status). Opening it with the method
// "mobile" switches the port-9001 capture session on; closing it switches
// that off and disconnects the phone.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_fwd.h"
#include "core/poison_mutex.h"
#include "core/result.h"
#include "mobile/server_state.h"

namespace ostrel {
struct CatalogState;
}

namespace ostrel::mobile {

enum class ServerStatus { Stopped, Running, Paused };
std::string_view status_text(ServerStatus s);  // "stopped", "running", "paused"

struct IngestState {
  std::optional<std::string> method;
  ServerStatus status = ServerStatus::Stopped;
};

// Managed state of the shell (second in the order of managed state).
struct IngestStateWrapper {
  PoisonMutex<IngestState> state;
};

struct ServerStartResult {
  std::string address;
  std::uint16_t port = 0;
  std::string method;
};
OrderedJson to_json(const ServerStartResult& r);

// What the commands reach outside the session record.
struct IngestHost {
  std::function<void(std::string_view, const OrderedJson&)> emit;
  std::function<std::optional<std::string>()> local_ip;
  std::function<void(std::function<void()>)> spawn;  // a background task, not waited for
  ServerHandle mobile;                               // null: the port-9001 server did not start
};

// "mobile" 9001, "ccapi" 0, anything else 25100 (case-sensitive).
std::uint16_t method_port(std::string_view method);

// With "mobile", the phone's photos are noted for (patient, session) of the
// open catalog until their import is reported.
Result<ServerStartResult> ingest_start_server(IngestStateWrapper& w, CatalogState& catalog, const IngestHost& host,
                                              const std::string& method, const std::string& patient_id = {},
                                              const std::string& session_id = {});
Status ingest_pause_server(IngestStateWrapper& w, const IngestHost& host);
Status ingest_resume_server(IngestStateWrapper& w, const IngestHost& host);
Status ingest_stop_server(IngestStateWrapper& w, const IngestHost& host);
Result<std::string> ingest_get_status(IngestStateWrapper& w);

}  // namespace ostrel::mobile
