/*
 * Holds the start, pause, resume and stop transitions of the ingest session and tells the front
 * end about them. Each command locks the session record for its whole run, checks the current
 * status, changes it and sends an "ingest:connection" event while still holding the lock, so
 * events leave in the order of the changes. No port is opened here: start and stop only queue
 * background jobs that switch the phone server's capture session on or off.
 */
#include "mobile/ingest_session.h"

#include "catalog/catalog_state.h"
#include "core/json.h"
#include "core/log.h"

namespace ostrel::mobile {

std::string_view status_text(ServerStatus s) {
  // Without a default label, compilers that check enum switches can point out a new status left
  // unhandled.
  switch (s) {
    case ServerStatus::Running: return "running";
    case ServerStatus::Paused: return "paused";
    case ServerStatus::Stopped: break;
  }
  return "stopped";
}

OrderedJson to_json(const ServerStartResult& r) {
  OrderedJson j = OrderedJson::object();
  j["address"] = r.address;
  j["port"] = r.port;
  j["method"] = r.method;
  return j;
}

std::uint16_t method_port(std::string_view method) {
  if (method == "mobile") return kPort;
  if (method == "ccapi") return 0;
  return 25100;
}

namespace {

void send_connection(const IngestHost& host, std::string_view status, std::optional<std::string> address,
                     std::optional<std::uint16_t> port) {
  // An empty std::function throws when called, hence the test. Address and port are sent as JSON
  // null when absent, so the event keeps the same three keys.
  if (!host.emit) return;
  OrderedJson j = OrderedJson::object();
  j["status"] = std::string(status);
  j["address"] = address ? OrderedJson(*address) : OrderedJson(nullptr);
  j["port"] = port ? OrderedJson(*port) : OrderedJson(nullptr);
  try {
    host.emit("ingest:connection", j);
  } catch (...) {  // a lost event changes nothing here
  }
}

std::string address_of(const IngestHost& host) {
  auto ip = host.local_ip ? host.local_ip() : std::nullopt;
  return ip ? *ip : std::string("127.0.0.1");
}

}  // namespace

Result<ServerStartResult> ingest_start_server(IngestStateWrapper& w, CatalogState& catalog, const IngestHost& host,
                                              const std::string& method, const std::string& patient_id,
                                              const std::string& session_id) {
  OSTREL_TRY(auto session, w.state.lock());
  if (session->status == ServerStatus::Running) {
    // Already open: the stored method, on that method's own port.
    std::string stored = session->method.value_or(std::string());
    // The arguments of this second call are ignored and no event is sent. With "ccapi" running, a
    // start for "mobile" answers "ccapi" and port 0. A paused session does not stop here: it is
    // started anew with the given method.
    return ServerStartResult{address_of(host), method_port(stored), stored};
  }
  // Checked before the record is touched, so a refused start leaves the method and status as they
  // were. The session lock is taken before the catalog lock; keep that order.
  auto open = catalog.catalog.lock();
  if (!open) return fail(open.error());
  if (!**open) return fail("Le catalogue n'est pas ouvert");
  session->method = method;
  // This first event carries fixed values whatever the method; the "connected" one carries the
  // real ones, so "mobile" shows 25100 and then 9001.
  send_connection(host, "connecting", std::string("0.0.0.0"), std::uint16_t{25100});
  std::string address = address_of(host);
  std::uint16_t port = method_port(method);
  session->status = ServerStatus::Running;
  if (method == "mobile" && host.mobile && host.spawn) {
    std::optional<CaptureTarget> target;
    // Both ids are needed. With either one empty the capture session is still switched on, but
    // with no target.
    if (!patient_id.empty() && !session_id.empty())
      target = CaptureTarget{(**open)->config().root_path.string(), patient_id, session_id};
    // The job runs later, outside both locks, so it owns its data: the shared server state and a
    // target whose root path was copied while the catalog was locked. The target is set before the
    // session becomes active.
    host.spawn([mobile = host.mobile, target = std::move(target)] {
      set_capture_target(*mobile, target);
      set_capture_session_active(*mobile, true);
    });
  }
  send_connection(host, "connected", address, port);
  return ServerStartResult{address, port, method};
}

Status ingest_pause_server(IngestStateWrapper& w, const IngestHost& host) {
  OSTREL_TRY(auto session, w.state.lock());
  if (session->status != ServerStatus::Running) return fail("Le serveur n'est pas en cours d'exécution");
  // Only the record and the event change; the phone's capture session is not touched.
  session->status = ServerStatus::Paused;
  send_connection(host, "paused", std::nullopt, std::nullopt);
  return {};
}

Status ingest_resume_server(IngestStateWrapper& w, const IngestHost& host) {
  OSTREL_TRY(auto session, w.state.lock());
  if (session->status != ServerStatus::Paused) return fail("Le serveur n'est pas en pause");
  session->status = ServerStatus::Running;
  send_connection(host, "connected", std::nullopt, std::nullopt);
  return {};
}

Status ingest_stop_server(IngestStateWrapper& w, const IngestHost& host) {
  OSTREL_TRY(auto session, w.state.lock());
  if (session->status == ServerStatus::Stopped) return {};
  session->status = ServerStatus::Stopped;
  // Cleared so that the method of an ended session does not linger in the record.
  session->method.reset();
  if (host.mobile && host.spawn) {
    host.spawn([mobile = host.mobile] {
      set_capture_session_active(*mobile, false);
      disconnect_mobile(*mobile);
    });
  }
  send_connection(host, "disconnected", std::nullopt, std::nullopt);
  return {};
}

Result<std::string> ingest_get_status(IngestStateWrapper& w) {
  OSTREL_TRY(auto session, w.state.lock());
  return std::string(status_text(session->status));
}

}  // namespace ostrel::mobile
