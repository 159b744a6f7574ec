#pragma once
// "vdds_settings.json": how photos reach the practice-management software
// through the VDDS bridge.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace ostrel::settings {

enum class SendMoment { EachPhoto, CaptureEnd, SessionExit };

// "eachPhoto", "captureEnd", "sessionExit".
std::string_view send_moment_text(SendMoment m);
// "EachPhoto", "CaptureEnd", "SessionExit" (log lines).
std::string_view send_moment_display_name(SendMoment m);

struct VddsSettings {
  bool auto_send = true;                            // "autoSend"
  SendMoment auto_send_moment = SendMoment::EachPhoto;  // "autoSendMoment"
  bool resend_edited = false;                       // "resendEdited"
  bool show_send_button = true;                     // "showSendButton"
  std::vector<std::string> send_excluded;           // "sendExcluded"
  bool scenario_mirror_enabled = false;             // "scenarioMirrorEnabled"
  std::optional<std::string> scenario_mirror_dir;   // "scenarioMirrorDir"

  bool operator==(const VddsSettings&) const = default;
};

// Never fails: an absent or unreadable file gives the defaults silently, a
// malformed one gives them with the warning "[VddsSettings] {} illisible ({}), défauts".
VddsSettings load_vdds_settings(const std::filesystem::path& config_dir);

// Writes the file whole, logs the new values and answers the record.
// Errors: the folder's texts, "Erreur écriture {path}: {system error}".
Result<VddsSettings> update_vdds_settings(const std::filesystem::path& config_dir, const VddsSettings& settings);

}  // namespace ostrel::settings
