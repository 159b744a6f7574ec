#pragma once
// The practice-software bridge: the loopback HTTP service that practice
// management software reaches with the token of "vdds-bridge.json" (media
// listing with thumbnails, rendered exports, Romexis X-ray hand-over), the
// record of what that software fetched (photos.pvs_sent), the push commands
// of the session screen and the scenario mirror folder.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_fwd.h"
#include "core/result.h"
#include "bridge/state.h"
#include "render/render.h"

namespace ostrel {
class App;
class Dispatcher;
struct CatalogState;
namespace catalog {
class Database;
class CatalogManager;
}  // namespace catalog
}  // namespace ostrel

namespace ostrel {
void register_bridge_commands(Dispatcher& dispatcher);
}

namespace ostrel::bridge {

inline constexpr std::string_view kBridgeFileName = "vdds-bridge.json";
inline constexpr std::string_view kTokenHeader = "x-ostrel-token";

// ---- requests -----------------------------------------------------------------

// A request refused before any work: HTTP status and plain-text reason.
struct Refusal {
  int status = 400;
  std::string text;
};
template <class T>
using Parsed = std::expected<T, Refusal>;

struct MediaQuery {
  std::string system;
  std::string patid;
  std::optional<std::string> since;
  bool thumbs = false;
  std::uint32_t maxw = 320;
  std::uint32_t maxh = 240;
  std::optional<std::string> dir;
};

struct ExportRequest {
  std::vector<std::string> mmoids;
  std::string dir;
  std::optional<std::string> pvs;
};

struct ImportRequest {
  std::vector<std::string> files;
  std::string ext_id;
  std::string romexis_id;
  std::string birth;
};

// The query string of GET /vdds/media (400 when unreadable).
Parsed<MediaQuery> parse_media_query(std::string_view query);
// JSON bodies: 415 without a JSON content type, 400 malformed, 422 not fitting.
Parsed<ExportRequest> parse_export_request(std::string_view content_type, std::string_view body);
Parsed<ImportRequest> parse_import_request(std::string_view content_type, std::string_view body);

// True when the header value passes the token check (visible ASCII or tab,
// same length and bytes as the token).
bool token_matches(std::optional<std::string_view> header, std::string_view token);

// ---- media ids -----------------------------------------------------------------

std::string mmoid_encode(std::string_view photo_id);
std::optional<std::string> mmoid_decode(std::string_view mmoid);

// ---- listing -------------------------------------------------------------------

struct PhotoRow {
  std::string id;
  std::string captured;  // EXIF capture time, else creation time
  std::optional<std::string> cached_thumbnail;
  std::optional<std::string> proxy_path;
  std::optional<std::string> raw_path;
  std::optional<std::string> session_title;
  std::string created_at;
  std::optional<std::string> step_name;
  std::optional<std::int64_t> step_position;
  std::optional<std::string> step_id;
  bool is_profile = false;
  // The import thumbnail of the proxy (resolved like the other paths).
  std::optional<std::string> thumb_path;
};

std::optional<std::string> find_patient(catalog::Database& db, std::string_view system, std::string_view patid);
Result<std::vector<PhotoRow>> list_photos(catalog::CatalogManager& catalog, std::string_view patient_id,
                                          const std::optional<std::string>& session_id);
void profile_first(std::vector<PhotoRow>& rows);
std::pair<std::string, std::string> split_datetime(std::string_view text);
std::optional<std::string> vdds_comment(const PhotoRow& row);

// The answer of GET /vdds/media (compact JSON record).
Result<OrderedJson> media_blocking(App& app, const MediaQuery& query);

// ---- renders ---------------------------------------------------------------------

struct RenderInputs {
  render::PhotoAdjustments adjustments;
  render::PhotoTransforms transforms;
  std::string source;
};

Result<RenderInputs> gather_render_inputs(App& app, std::string_view photo_id,
                                          const std::optional<std::string>& proxy_path,
                                          const std::optional<std::string>& raw_path);
// JPEG quality 85, fitted within maxw x maxh, never enlarged, alpha dropped.
Status write_thumbnail_from_image(const render::Image& rgba, const std::filesystem::path& destination,
                                  std::uint32_t maxw, std::uint32_t maxh);
// The stand-in of a missing scenario view (the step-placeholder maker's
// private cache in the application cache folder).
Result<std::filesystem::path> placeholder_file(App& app, std::string_view step_id, std::string_view view_name,
                                               std::uint32_t width, std::uint32_t height);
Status make_thumbnail(App& app, const PhotoRow& row, const std::filesystem::path& destination, std::uint32_t maxw,
                      std::uint32_t maxh);

// The answer of POST /vdds/export ({paths, errors}); records the fetch.
Result<OrderedJson> export_blocking(App& app, const ExportRequest& request);

// ---- Romexis --------------------------------------------------------------------

struct ImportResponse {
  std::string status;
  std::optional<std::string> patient_id;
  std::optional<std::string> session_id;
  std::uint64_t imported = 0;
  std::uint64_t already = 0;
  std::string message;
};
OrderedJson import_response_json(const ImportResponse& r);
ImportResponse romexis_import(App& app, const ImportRequest& request);
std::optional<std::string> radio_speciality(catalog::Database& db);

// ---- sent record (photos.pvs_sent) ----------------------------------------------

struct SentEntry {
  std::string section;
  std::string patid;
  std::string at;
  std::string mode;
  std::string stamp;
  bool operator==(const SentEntry&) const = default;
};
using SentMap = std::map<std::string, SentEntry>;

SentMap read_sent(std::string_view stored);
std::optional<std::string> sent_to_json(const SentMap& map);
SentMap merge_sent(const SentMap& local, const SentMap& incoming);
std::string edit_stamp(catalog::Database& db, std::string_view photo_id);
void on_fetched_by_pvs(App& app, const std::vector<std::string>& photo_ids, const std::optional<std::string>& target);
// photo id -> [{name, at, mode}]
OrderedJson vdds_push_status(App& app, const std::vector<std::string>& photo_ids);

// ---- server ----------------------------------------------------------------------

// Binds 127.0.0.1:0, makes a token, writes the bridge file (0600, folders
// 0700) and serves. On failure the old bridge file is removed and the error
// logged ("[VDDS] pont loopback indisponible : …").
// What clients may hold. Connections served at once; of those, the ones
// whose request has not shown the token yet (no whole header, or a wrong
// token) have a smaller share and never keep the practice software out:
// when a bound is reached the one that has waited longest is closed to make
// room. Every client comes from the loopback address, so there is no share
// per address. Only when requests with the token fill every place is a new
// connection answered 503 and closed. A request's header must arrive within
// its time from the start of the wait for it; its body, and the answer, may
// stay silent at most the idle time (no limit on the whole time).
struct ServerLimits {
  std::size_t max_connections = 32;
  std::size_t max_connections_waiting = 16;
  std::chrono::milliseconds header_timeout{std::chrono::seconds(5)};
  std::chrono::milliseconds body_idle_timeout{std::chrono::seconds(30)};
};
// The token is checked before a request's body is read; bodies are bounded
// in size and JSON nesting before they are parsed.
Result<std::shared_ptr<Server>> start_server(App& app, const ServerLimits& limits = {});
// Setup: start_server in the background, kept in the App's
// ScenarioMirrorState until shut_down.
void start(App& app);
// The program ends: the server stops (connections in hand finish) and the
// scenario-mirror thread leaves its loop; both are waited for.
void shut_down(App& app);

// ---- scenario mirror ----------------------------------------------------------

OrderedJson mirror_status_json(const MirrorStatus& s);

struct Written {
  std::string dir;
  std::optional<std::string> session_id;
  std::map<std::string, std::string> files;
};

struct Wanted {
  std::string file_name;
  std::string stamp;
  bool is_photo = false;
  std::string id;  // photo id or step id
  std::string step_name;
  std::optional<std::string> proxy_path, raw_path;
};

Result<std::optional<std::vector<Wanted>>> wanted_files(catalog::CatalogManager& catalog, std::string_view session_id);
std::string mirror_display_name(std::string_view step_name);
bool same_dir(std::string_view a, std::string_view b);

Written load_written(App& app);
void save_written(App& app, const Written& written);
Status tick(App& app, Written& written, std::map<std::string, std::string>& settling);

Status scenario_mirror_watch(App& app, std::optional<std::string> session_id);
MirrorStatus scenario_mirror_status(App& app);
void publish(App& app, const MirrorStatus& status);
// Setup: the "scenario-mirror" thread.
void start_scenario_mirror(App& app);
// Ends the thread and waits for it (part of shut_down).
void stop_scenario_mirror(App& app);

}  // namespace ostrel::bridge
