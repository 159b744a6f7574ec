#pragma once
// Delivery of outbox batches to a paired device: prepare a batch folder,
// fill it, enqueue it (described, stored, announced to the device's inbox
// connections), the device's acknowledgements, cancelling, and the file
// route "/remote/outbox/:batch/:file". Progress goes to the front end as
// `remote:outbox`.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/result.h"
#include "mobile/remote_registry.h"
#include "mobile/viewer_routes.h"

namespace ostrel::remote_viewer {

// A new, empty batch folder for the device. Errors: "Appareil inconnu :
// associez-le à nouveau", "L'appli Ostrel de cet appareil doit être mise à
// jour pour recevoir des photos", and the store's own texts.
Result<std::filesystem::path> outbox_prepare(RemoteInner& inner, const std::string& device_id,
                                             const std::string& batch_id);

// Describes the files written into the batch folder (without the lock),
// stores and announces the batch; with no describable file the folder goes
// and "failed" is emitted. Never fails.
void outbox_enqueue(RemoteInner& inner, const std::string& device_id, const std::string& batch_id,
                    const std::vector<std::string>& files);

// Copies the picked JPEG/PNG files into a new batch and enqueues it. Two
// picked files of one name are both delivered: the later one gets " (n)"
// before its extension. Errors: the prepare texts, "Copie de {} impossible : {}".
Status remote_send_files(RemoteInner& inner, const std::string& device_id, const std::string& batch_id,
                         const std::vector<std::string>& paths);

// Drops a batch; "outbox:cancel" to the device and "cancelled" when it was stored.
void remote_outbox_cancel(RemoteInner& inner, const std::string& batch_id);

// GET "/remote/outbox/:batch/:file".
mobile::ViewerReply outbox_file_reply(RemoteInner& inner, const mobile::ViewerRequest& request);

// Hands the export queue its way to deliver to paired devices.
void install_export_outbox(const std::shared_ptr<RemoteInner>& inner);

}  // namespace ostrel::remote_viewer
