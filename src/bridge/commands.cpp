// The front-end commands of the bridge: photo location, the push commands of
// the session screen and the scenario mirror's watch and status.
#include "bridge/bridge.h"
#include "catalog/catalog_state.h"
#include "core/json.h"
#include "lib/command.h"
#include "lib/dispatch.h"

namespace ostrel {

namespace {

// Looks a photo up through its session and patient; the inner joins mean a photo lacking either
// row counts as not found. Only a catalogue that cannot be opened is returned as an error. A
// failed statement, an unknown id, a deleted photo or an unreadable column all give JSON null, so
// the front end has one "nowhere" answer to handle.
Result<OrderedJson> photo_locate(App& app, const std::string& photo_id) {
  OSTREL_TRY(auto open, lock_open_catalog(app.state().get<CatalogState>()));
  auto stmt = open.db().prepare(
      "SELECT p.session_id, s.patient_id, pa.nom, pa.prenom, s.title, s.captured_at FROM photos p "
      "JOIN sessions s ON s.id = p.session_id JOIN patients pa ON pa.id = s.patient_id "
      "WHERE p.id = ?1 AND p.deleted_at IS NULL");
  if (!stmt || !stmt->bind_all(photo_id)) return OrderedJson(nullptr);
  auto has = stmt->step();
  if (!has || !*has) return OrderedJson(nullptr);
  const auto row = stmt->row();
  auto session = row.get<std::string>(0);
  auto patient = row.get<std::string>(1);
  auto nom = row.get<std::string>(2);
  auto prenom = row.get<std::string>(3);
  // The title is the one column read as nullable: the outer layer tells whether the read worked,
  // the inner one whether the session has a title. An untitled session is therefore still located,
  // with a null title.
  auto title = row.get<std::optional<std::string>>(4);
  auto captured = row.get<std::string>(5);
  if (!session || !patient || !nom || !prenom || !title || !captured) return OrderedJson(nullptr);
  OrderedJson out = OrderedJson::object();
  out["photoId"] = photo_id;
  out["sessionId"] = *session;
  out["patientId"] = *patient;
  out["patientNom"] = *nom;
  out["patientPrenom"] = *prenom;
  out["sessionTitle"] = *title ? OrderedJson(**title) : OrderedJson(nullptr);
  out["capturedAt"] = *captured;
  return out;
}

}  // namespace

void register_bridge_commands(Dispatcher& d) {
  d.bind("photo_locate", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto id, c.arg<std::string>("photoId"));
    return photo_locate(c.app(), id);
  });
  d.bind("vdds_log_status", [](CommandContext&) -> Result<OrderedJson> { return OrderedJson(false); });
  d.bind("vdds_push_status", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto ids, c.arg<std::vector<std::string>>("photoIds"));
    return bridge::vdds_push_status(c.app(), ids);
  });
  d.bind("vdds_push_targets", [](CommandContext& c) -> Result<OrderedJson> {
    // The argument is read although the answer is fixed, so a call whose argument cannot be read
    // still fails here instead of getting the empty list.
    OSTREL_TRY(auto refresh, c.arg<std::optional<bool>>("refresh"));
    (void)refresh;
    return OrderedJson::array();
  });
  d.bind("vdds_push_button", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto patient, c.arg<std::string>("patientId"));
    (void)patient;
    OrderedJson out = OrderedJson::object();
    out["visible"] = false;
    out["label"] = "";
    return out;
  });
  d.bind("vdds_push_send", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto ids, c.arg<std::vector<std::string>>("photoIds"));
    (void)ids;
    // Once the ids are read the command ends in an error, never in an empty success, so the screen
    // cannot take the photos as sent.
    return fail("La passerelle avec le logiciel de gestion n'est pas installée sur ce poste.");
  });
  d.bind("vdds_push_flush", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto reason, c.arg<std::string>("reason"));
    OSTREL_TRY(auto session, c.arg<std::optional<std::string>>("sessionId"));
    (void)reason;
    (void)session;
    return OrderedJson(nullptr);
  });
  d.bind("scenario_mirror_watch", [](CommandContext& c) -> Result<OrderedJson> {
    OSTREL_TRY(auto session, c.arg<std::optional<std::string>>("sessionId"));
    // A std::string can carry a NUL in its middle, which code working on C strings would take as
    // its end; such an id is refused before it reaches the mirror. An absent session is a valid
    // request and is passed on as it is.
    if (session && session->find('\0') != std::string::npos) return fail("identifiant de séance invalide");
    OSTREL_CHECK(bridge::scenario_mirror_watch(c.app(), session));
    return OrderedJson(nullptr);
  });
  d.bind("scenario_mirror_status", [](CommandContext& c) -> Result<OrderedJson> {
    return bridge::mirror_status_json(bridge::scenario_mirror_status(c.app()));
  });
}

}  // namespace ostrel
