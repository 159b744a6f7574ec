#pragma once
// The logic of the viewer's device commands (the handlers only read
// arguments and call these).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_fwd.h"
#include "core/result.h"
#include "mobile/remote_registry.h"

namespace ostrel {
class Dispatcher;
// Binds the viewer, outbox and window-capture commands.
void register_remote_commands(Dispatcher& d);
void register_window_capture_commands(Dispatcher& d);
}  // namespace ostrel

namespace ostrel::remote_viewer {

// A new pending pairing (the previous pending one is dropped).
Result<RemotePairing> remote_pairing_create(RemoteInner& inner, const network::NetworkInfo& info);
// Trimmed, at most 60 characters; blank clears it. Error: "Appareil inconnu".
Status remote_device_rename(RemoteInner& inner, const std::string& id, const std::string& label);
// Drops the device, its batches ("cancelled") and closes its connections.
void remote_device_forget(RemoteInner& inner, const std::string& id);
OrderedJson remote_devices_list(RemoteInner& inner);
// Viewer (not inbox) connections.
std::uint64_t remote_connected_count(RemoteInner& inner);
// The label as stored: trimmed, cut at 60 characters; none when blank.
std::optional<std::string> clean_label(std::string_view label);

}  // namespace ostrel::remote_viewer
