// The front-end commands of the FTP upload server.
#include <nlohmann/json.hpp>

#include "capture/capture.h"
#include "capture/camera_discovery.h"
#include "capture/capture_token.h"
#include "capture/ccapi_profiles.h"
#include "capture/ftp_credentials.h"
#include "capture/ftp_state.h"
#include "capture/hotfolder.h"
#include "lib/command.h"
#include "lib/dispatch.h"

namespace ostrel {

// The other capture modules bind their commands through their own functions; the FTP ones are
// bound here. Each server handler looks up FtpServerState when it is called, not while binding.
void register_capture_commands(Dispatcher& d) {
  register_hotfolder_commands(d);
  register_capture_token_commands(d);
  register_camera_discovery_commands(d);
  register_ccapi_profile_commands(d);
  using capture::FtpServerState;
  d.bind("ftp_start_server", [](CommandContext& c) -> Result<OrderedJson> {
    // Both arguments are read before the state is touched, so a missing or mistyped one ends the
    // command without reaching the server.
    OSTREL_TRY(auto session_id, c.arg<std::string>("sessionId"));
    OSTREL_TRY(auto patient_id, c.arg<std::string>("patientId"));
    auto& state = c.app().state().get<FtpServerState>();
    OSTREL_TRY(auto info, capture::ftp_start_server(state, session_id, patient_id));
    return capture::to_json(info);
  });
  d.bind("ftp_stop_server", [](CommandContext& c) -> Result<OrderedJson> {
    // A failed stop is returned as the command's error; success has nothing to report and answers
    // JSON null.
    OSTREL_CHECK(capture::ftp_stop_server(c.app().state().get<FtpServerState>()));
    return OrderedJson(nullptr);
  });
  d.bind("ftp_get_status", [](CommandContext& c) -> Result<OrderedJson> {
    return capture::to_json(capture::ftp_get_status(c.app().state().get<FtpServerState>()));
  });
  d.bind("ftp_pending_transfers", [](CommandContext& c) -> Result<OrderedJson> {
    return capture::to_json(capture::ftp_pending_transfers(c.app().state().get<FtpServerState>()));
  });
  // The login a camera is configured with, shown by the capture panel.
  d.bind("ftp_get_credentials", [](CommandContext& c) -> Result<OrderedJson> {
    // Asking for the login also creates and saves it when no usable one exists, so this command
    // can write to the configuration folder. The reply holds the password in clear.
    OSTREL_TRY(auto credentials, capture::load_or_create_ftp_credentials(c.app().folders().config));
    OrderedJson j;
    j["username"] = credentials.username;
    j["password"] = credentials.password;
    return j;
  });
}

}  // namespace ostrel
