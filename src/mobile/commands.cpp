// The front-end commands of the phone side: the ingest server session, the
// pairing switch and the photo acknowledgement.
#include <nlohmann/json.hpp>

#include "catalog/catalog_state.h"
#include "lib/command.h"
#include "lib/dispatch.h"
#include "lib/managed_states.h"
#include "mobile/ingest_session.h"
#include "mobile/mobile.h"
#include "system_info/network.h"

namespace ostrel {

namespace {

// Builds the error for a state that was not registered, naming the field and the command that
// asked for it.
std::string missing_state(CommandContext& c, std::string_view field) {
  return fmt::format("state not managed for field `{}` on command `{}`. You must call `.manage()` before using this "
                     "command",
                     field, c.command());
}

// Turns a null state into an error, so handlers can dereference the result. The shared pointer
// keeps the state alive for the length of the command.
Result<std::shared_ptr<mobile::ServerState>> server_state(CommandContext& c) {
  auto s = c.app().state().try_get<mobile::ServerState>();
  if (!s) return fail(missing_state(c, "state"));
  return s;
}

Result<std::shared_ptr<mobile::IngestStateWrapper>> ingest_state(CommandContext& c) {
  auto s = c.app().state().try_get<mobile::IngestStateWrapper>();
  if (!s) return fail(missing_state(c, "state"));
  return s;
}

// Built afresh for each command. The closures hold `app` by reference, so a host must not outlive
// it.
mobile::IngestHost host_of(App& app) {
  mobile::IngestHost host;
  host.emit = [&app](std::string_view event, const OrderedJson& payload) { app.emit(event, payload); };
  // The lookup's error is reduced to "no address"; the session code then falls back to 127.0.0.1.
  host.local_ip = []() -> std::optional<std::string> {
    auto ip = network::get_local_ip();
    return ip ? std::optional<std::string>(*ip) : std::nullopt;
  };
  host.spawn = [&app](std::function<void()> job) { app.runtime().spawn(std::move(job)); };
  // May be null, and that is not an error here: the session commands still run and just leave out
  // the phone part.
  host.mobile = app.state().try_get<mobile::ServerState>();
  return host;
}

}  // namespace

// Handlers read their arguments and states in order and return at the first failure, so a bad
// argument ends the command before anything is changed. Commands without a result answer JSON
// null.
void register_mobile_commands(Dispatcher& d) {
  d.bind("ingest_start_server", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto method, c.arg<std::string>("method"));
    OSTREL_TRY(auto session_id, c.arg<std::string>("sessionId"));
    OSTREL_TRY(auto patient_id, c.arg<std::string>("patientId"));
    OSTREL_TRY(auto state, ingest_state(c));
    auto& catalog = c.app().state().get<CatalogState>();
    // The patient id goes before the session id, the reverse of the order in which they are read
    // above. Both are strings, so the compiler would not notice a swap.
    OSTREL_TRY(auto r, mobile::ingest_start_server(*state, catalog, host_of(c.app()), method, patient_id, session_id));
    return mobile::to_json(r);
  });
  d.bind("ingest_pause_server", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto state, ingest_state(c));
    OSTREL_CHECK(mobile::ingest_pause_server(*state, host_of(c.app())));
    return OrderedJson(nullptr);
  });
  d.bind("ingest_resume_server", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto state, ingest_state(c));
    OSTREL_CHECK(mobile::ingest_resume_server(*state, host_of(c.app())));
    return OrderedJson(nullptr);
  });
  d.bind("ingest_stop_server", [](CommandContext& c) -> Result<OrderedJson> {
    // Stopping an already stopped session succeeds, unlike pause and resume, which refuse a wrong
    // state.
    OSTREL_TRY(auto state, ingest_state(c));
    OSTREL_CHECK(mobile::ingest_stop_server(*state, host_of(c.app())));
    return OrderedJson(nullptr);
  });
  d.bind("ingest_get_status", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto state, ingest_state(c));
    OSTREL_TRY(auto text, mobile::ingest_get_status(*state));
    return OrderedJson(text);
  });
  d.bind("mobile_set_pairing_allowed", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto allowed, c.arg<bool>("allowed"));
    // Works on the phone server's state, not on the ingest session: without that state this
    // command fails, whereas the ingest ones go on.
    OSTREL_TRY(auto state, server_state(c));
    mobile::set_pairing_allowed(*state, allowed);
    return OrderedJson(nullptr);
  });
  d.bind("notify_mobile_photo_status", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto filename, c.arg<std::string>("filename"));
    OSTREL_TRY(auto success, c.arg<bool>("success"));
    OSTREL_TRY(auto error, c.arg<std::optional<std::string>>("error"));
    // Fetched after the three arguments, so a malformed report is refused before the phone's state
    // is looked up.
    OSTREL_TRY(auto state, server_state(c));
    OSTREL_CHECK(mobile::notify_mobile_photo_status(*state, filename, success, error));
    return OrderedJson(nullptr);
  });
}

}  // namespace ostrel
