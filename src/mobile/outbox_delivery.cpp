/*
 * Takes batches of pictures from this machine to a paired device and tracks each one until it is
 * saved, cancelled or expired. outbox_prepare makes the batch folder, the caller fills it, and
 * outbox_enqueue describes the files, stores the batch and announces it; the device then fetches
 * files through outbox_file_reply, and outbox_ack applies its answers. Batches, devices and
 * sockets are shared through one RemoteInner: the entry points take its lock themselves, while the
 * RemoteInner methods need it already held. Copying and hashing run between two lock periods, so
 * slow disk work does not hold up other users of that state. ViewerOutbox offers the same prepare
 * and enqueue steps to the export queue.
 */
#include "mobile/outbox_delivery.h"

#include <algorithm>
#include <mutex>
#include <system_error>

#include "core/atomic_file.h"
#include "core/disk_full.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "export/naming.h"
#include "export/queue.h"

namespace ostrel::remote_viewer {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "ostrel_lib::network::remote_viewer";
constexpr std::string_view kNoImage = "Aucune image n'a pu être rendue";

std::string outbox_cancel_text(const std::string& batch_id) {
  return to_json_text(Json{{"payload", Json{{"batchId", batch_id}}}, {"type", "outbox:cancel"}});
}

bool accepted_extension(const fs::path& p) {
  std::string ext = p.extension().string();
  // extension() keeps the leading dot, which is cut off before comparing: "a.JPG" gives ".JPG",
  // then "jpg", and is accepted, while "a.webp" or a name without an extension is refused.
  if (ext.empty()) return false;
  ext.erase(0, 1);
  for (auto& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext == "jpg" || ext == "jpeg" || ext == "png";
}

// The pointer refers into `object`, so it is valid only while that JSON value lives unchanged.
// Null covers a non-object, an absent key and a value that is not a string, which lets callers
// test all three at once.
const std::string* text_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

}  // namespace

// ---- RemoteInner: the outbox side (write lock held) ----------------------------------------

bool RemoteInner::send_to_inbox(std::string_view device_id, const std::string& text) {
  const RemoteDevice* d = find_device(device_id);
  if (!d) return false;
  bool queued = false;
  // The loop goes on after a success, so each inbox connection of the device gets the text. True
  // means that at least one sender took the message, not that the device has read it.
  for (const auto& [conn, c] : clients) {
    if (c.token != d->token || c.role != "inbox" || !c.sender) continue;
    if (c.sender->send_text(text)) queued = true;
  }
  return queued;
}

void RemoteInner::emit_outbox(const OutboxBatch& batch, std::string_view state,
                              const std::optional<std::string>& reason) {
  // Adding a bool counts 0 or 1. With one file saved, one failed and one pending, the event
  // carries saved 1, failed 1 and total 3; pending files are the remainder.
  std::uint64_t saved = 0, failed = 0;
  for (const auto& f : batch.files) {
    saved += f.state == FileState::Saved;
    failed += f.state == FileState::Failed;
  }
  OrderedJson p = OrderedJson::object();
  p["batchId"] = batch.batch_id;
  p["deviceId"] = batch.device_id;
  p["deviceName"] = device_label(batch.device_id);
  p["state"] = std::string(state);
  p["saved"] = saved;
  p["failed"] = failed;
  p["total"] = static_cast<std::uint64_t>(batch.files.size());
  p["reason"] = reason ? OrderedJson(*reason) : OrderedJson(nullptr);
  emit("remote:outbox", p);
}

void RemoteInner::announce_batch(const OutboxBatch& batch) {
  std::string text = to_json_text(batch.announcement(pc_name()));
  // When no connection takes the text the state is "waiting", and the batch stays in the store.
  // The announcement lists only files not yet saved, so announcing a batch again does not offer
  // the saved ones a second time.
  bool queued = send_to_inbox(batch.device_id, text);
  emit_outbox(batch, queued ? "sending" : "waiting", std::nullopt);
}

void RemoteInner::purge_outbox() {
  // These batches have already left the map and the disk. They come back by value, so their ids
  // and counts are still there for the device's cancel message and the event.
  for (const auto& batch : outbox.purge_expired(now_utc())) {
    log::info(kTarget, "[Outbox] Lot {} non livré en 24 h : abandonné", batch.batch_id);
    send_to_inbox(batch.device_id, outbox_cancel_text(batch.batch_id));
    emit_outbox(batch, "expired", std::nullopt);
  }
}

void RemoteInner::outbox_ack(std::string_view token, const Json& message) {
  if (token.empty()) return;
  const RemoteDevice* d = find_by_token(token);
  if (!d) return;
  const std::string device_id = d->id;
  const std::string* type = text_member(message, "type");
  // Any other type, or none at all, is handled below as a failure report.
  bool saved = type && *type == "outbox:saved";
  const Json* payload = nullptr;
  if (message.is_object())
    if (auto it = message.find("payload"); it != message.end()) payload = &*it;
  if (!payload) return;
  const std::string* batch_id = text_member(*payload, "batchId");
  const std::string* file_id = text_member(*payload, "fileId");
  if (!batch_id || !file_id) return;
  std::optional<std::string> reason;
  if (const auto* r = text_member(*payload, "reason")) reason = *r;

  auto it = outbox.batches().find(*batch_id);
  if (it == outbox.batches().end()) return;
  OutboxBatch& batch = it->second;
  // A device can only acknowledge files of its own batches. Answers for a batch that is no longer
  // stored, for instance one just cancelled, end at the lookup above without an event.
  if (batch.device_id != device_id) return;
  auto file = std::find_if(batch.files.begin(), batch.files.end(), [&](const OutboxFile& f) { return f.id == *file_id; });
  if (file == batch.files.end()) return;
  if (saved) {
    file->state = FileState::Saved;
    file->reason.reset();
    std::error_code ec;
    // The local copy has served its purpose. The error code overload keeps a failed deletion from
    // throwing.
    fs::remove(outbox.root() / batch.batch_id / file->name, ec);
  } else if (file->state != FileState::Saved) {
    file->state = FileState::Failed;
    file->reason = reason;
  }
  // Stored after each answer, so a restart in the middle of a batch resumes with the files that
  // are still missing.
  outbox.save(batch);
  std::size_t pending = 0, failed = 0;
  for (const auto& f : batch.files) {
    pending += f.state == FileState::Pending;
    failed += f.state == FileState::Failed;
  }
  // Pending files outweigh failed ones. With states Saved, Failed, Pending the event says
  // "sending"; once the third is saved it says "partial" and the batch is kept, so the failed file
  // can still be fetched. If that one is saved too, the batch is "done".
  if (pending > 0) {
    emit_outbox(batch, "sending", std::nullopt);
  } else if (failed > 0) {
    log::info(kTarget, "[Outbox] Lot {} : {} fichier(s) non enregistrés ({})", batch.batch_id, failed,
              reason ? *reason : std::string("?"));
    emit_outbox(batch, "partial", reason);
  } else {
    log::info(kTarget, "[Outbox] Lot {} livré : {} fichier(s) enregistrés sur {}", batch.batch_id, batch.files.size(),
              device_label(batch.device_id));
    // `batch` refers into the map, and remove() erases that element. The copy keeps both the id
    // passed to remove() and the counts for the event alive.
    OutboxBatch done = batch;
    outbox.remove(done.batch_id);
    emit_outbox(done, "done", std::nullopt);
  }
}

// ---- entry points ------------------------------------------------------------------------------

Result<fs::path> outbox_prepare(RemoteInner& inner, const std::string& device_id, const std::string& batch_id) {
  std::unique_lock lk(inner.lock);
  // Expired batches go first. The device pointer is looked up after that and used only while the
  // lock is held; the lock ends with this function, so the caller fills the folder without it.
  inner.purge_outbox();
  const RemoteDevice* d = inner.find_device(device_id);
  if (!d) return fail("Appareil inconnu : associez-le à nouveau");
  if (std::find(d->features.begin(), d->features.end(), "inbox") == d->features.end())
    return fail("L'appli Ostrel de cet appareil doit être mise à jour pour recevoir des photos");
  return inner.outbox.prepare_dir(batch_id);
}

void outbox_enqueue(RemoteInner& inner, const std::string& device_id, const std::string& batch_id,
                    const std::vector<std::string>& files) {
  std::vector<fs::path> paths(files.begin(), files.end());
  std::vector<OutboxFile> described;
  // Hashing reads each file in full, hence no lock yet. An exception here turns into an empty
  // list, which takes the "failed" path below.
  try {
    described = describe_files(paths);
  } catch (...) {
    described.clear();
  }
  OutboxBatch batch{batch_id, device_id, outbox_time_text(now_utc()), std::move(described)};
  std::unique_lock lk(inner.lock);
  if (!batch.files.empty()) {
    // Store, map and announcement happen under one lock, so a file request prompted by the
    // announcement cannot look up the batch before it is in the map.
    inner.outbox.save(batch);
    log::info(kTarget, "[Outbox] Lot {} : {} fichier(s) pour {}", batch.batch_id, batch.files.size(),
              inner.device_label(device_id));
    inner.outbox.batches().insert_or_assign(batch.batch_id, batch);
    inner.announce_batch(batch);
  } else {
    // This batch was not put in the map here; the call serves to delete its folder. The device has
    // not been told of it, so it gets no cancel message.
    inner.outbox.remove(batch_id);
    inner.emit_outbox(batch, "failed", std::string(kNoImage));
  }
}

Status remote_send_files(RemoteInner& inner, const std::string& device_id, const std::string& batch_id,
                         const std::vector<std::string>& paths) {
  OSTREL_TRY(fs::path folder, outbox_prepare(inner, device_id, batch_id));
  std::vector<std::string> copies;
  for (const auto& given : paths) {
    fs::path src(given);
    std::error_code ec;
    // The error code makes a missing or unreadable path count as "not a file" instead of throwing.
    // Skipped paths do not stop the others; if none is left, outbox_enqueue gets an empty list and
    // reports "failed" by event, while the status returned here is success.
    bool ok = accepted_extension(src) && src.has_filename() && fs::is_regular_file(src, ec);
    if (!ok) {
      log::warn(kTarget, "[Outbox] {} ignoré : pas une image", given);
      continue;
    }
    // Two picked files may share a name (two folders): the later copy gets a
    // suffix instead of replacing the earlier one.
    fs::path dest = exporting::unique_output_path(folder / src.filename());
    if (auto copied = copy_file_whole(src, dest, Flush::ToSystem, false); !copied)
      return fail(write_failure_text(copied.error(), folder, utf8_lossy(src.filename().native()),
                                     fmt::format("Copie de {} impossible : {}", given, copied.error().message())));
    copies.push_back(dest.string());
  }
  outbox_enqueue(inner, device_id, batch_id, copies);
  return {};
}

void remote_outbox_cancel(RemoteInner& inner, const std::string& batch_id) {
  std::unique_lock lk(inner.lock);
  // remove() answers only batches it found in the map, so cancelling an unknown or already
  // finished batch sends nothing and emits nothing.
  if (auto batch = inner.outbox.remove(batch_id)) {
    inner.send_to_inbox(batch->device_id, outbox_cancel_text(batch->batch_id));
    inner.emit_outbox(*batch, "cancelled", std::nullopt);
  }
}

mobile::ViewerReply outbox_file_reply(RemoteInner& inner, const mobile::ViewerRequest& request) {
  std::string token = token_from(request);
  auto param = [&](const char* key) {
    auto it = request.params.find(key);
    return it == request.params.end() ? std::string() : it->second;
  };
  // Holds its own path and media type, not references into the store, so the reply can be built
  // after the lock is gone even if the batch is removed meanwhile.
  std::optional<std::pair<fs::path, std::string>> found;
  {
    std::unique_lock lk(inner.lock);
    const RemoteDevice* d = inner.check_token(token, now_utc());
    if (!d) return mobile::ViewerReply::text(401, std::string(kNotPaired));
    found = inner.outbox.file_path(d->id, param("batch"), param("file"));
  }
  mobile::ViewerReply reply;
  // An unknown batch, another device's batch, an unknown file and a file already saved get the
  // same 404, so the reply does not tell them apart.
  if (!found) {
    reply.status = 404;
    return reply;
  }
  reply.status = 200;
  reply.headers.emplace_back("Content-Type", found->second);
  reply.headers.emplace_back("Cache-Control", "no-store");
  reply.file = found->first;  // read by the server once the lock is released
  return reply;
}

// ---- the export queue's way in ------------------------------------------------------------------

namespace {

// Holds the viewer state weakly, so the export queue does not keep it alive. Each call locks the
// pointer for its own duration; once the state is gone, prepare answers an error and enqueue does
// nothing.
class ViewerOutbox final : public exporting::DeviceOutbox {
 public:
  explicit ViewerOutbox(std::weak_ptr<RemoteInner> inner) : inner_(std::move(inner)) {}
  Result<fs::path> prepare(const std::string& device_id, const std::string& batch_id) override {
    auto inner = inner_.lock();
    if (!inner) return fail(std::string(exporting::kDeliveryUnsupported));
    return outbox_prepare(*inner, device_id, batch_id);
  }
  void enqueue(const std::string& device_id, const std::string& batch_id,
               const std::vector<std::string>& files) override {
    if (auto inner = inner_.lock()) outbox_enqueue(*inner, device_id, batch_id, files);
  }

 private:
  std::weak_ptr<RemoteInner> inner_;
};

}  // namespace

void install_export_outbox(const std::shared_ptr<RemoteInner>& inner) {
  exporting::install_device_outbox(std::make_shared<ViewerOutbox>(inner));
}

}  // namespace ostrel::remote_viewer
