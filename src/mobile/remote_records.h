/*
 * Maps the viewer's structs to their JSON keys through template specializations that the generic
 * record reader and writer look up at compile time. Each table pairs a camelCase key with a struct
 * member, and or_default marks the keys that may be absent when reading. The stored key names live
 * here alone, so renaming one makes data written earlier unreadable or drops its value.
 */
#pragma once
// The JSON forms of the viewer registry and outbox records, declared once.
//
// Include only from .cpp files: it pulls in nlohmann/json.
#include "core/record_table.h"
#include "mobile/outbox_store.h"
#include "mobile/remote_registry.h"

// The names carry no values, so their order has to follow the order of the FileState enumerators.
template <>
struct ostrel::EnumSpec<ostrel::remote_viewer::FileState> {
  static constexpr std::array<std::string_view, 3> names{"pending", "saved", "failed"};
};

// A file without "state" or "reason" still reads, with the members' defaults; the other keys are
// required.
template <>
struct ostrel::RecordSpec<ostrel::remote_viewer::OutboxFile> {
  using F = remote_viewer::OutboxFile;
  static constexpr std::string_view name = "OutboxFile";
  static constexpr auto fields = std::make_tuple(
      field("id", &F::id), field("name", &F::name), field("size", &F::size), field("sha256", &F::sha256),
      field("mime", &F::mime), field("state", &F::state).or_default(), field("reason", &F::reason).or_default());
  // Unknown keys are skipped instead of failing the whole record.
  static constexpr RecordOptions options{.deny_unknown_fields = false, .array_form = false};
};

// Each batch is tied to one device by "deviceId" and holds its files as nested OutboxFile records,
// so a file that can't be read affects the batch around it.
template <>
struct ostrel::RecordSpec<ostrel::remote_viewer::OutboxBatch> {
  using B = remote_viewer::OutboxBatch;
  static constexpr std::string_view name = "OutboxBatch";
  static constexpr auto fields = std::make_tuple(field("batchId", &B::batch_id), field("deviceId", &B::device_id),
                                                 field("createdAt", &B::created_at), field("files", &B::files));
  static constexpr RecordOptions options{.deny_unknown_fields = false, .array_form = false};
};

// The required keys are the four that remote_pairing_create fills for a pending device; the rest
// appear later or not at all. "id" is the generated registry id, while "deviceId" is the one that
// identifies the device itself. A new key should be or_default, or records saved without it no
// longer read.
template <>
struct ostrel::RecordSpec<ostrel::remote_viewer::RemoteDevice> {
  using D = remote_viewer::RemoteDevice;
  static constexpr std::string_view name = "RemoteDevice";
  static constexpr auto fields = std::make_tuple(
      field("id", &D::id), field("token", &D::token), field("status", &D::status), field("createdAt", &D::created_at),
      field("lastSeen", &D::last_seen).or_default(), field("deviceId", &D::device_id).or_default(),
      field("deviceName", &D::device_name).or_default(), field("model", &D::model).or_default(),
      field("os", &D::os).or_default(), field("features", &D::features).or_default(),
      field("label", &D::label).or_default());
  static constexpr RecordOptions options{.deny_unknown_fields = false, .array_form = false};
};

// Has no "token" key, unlike RemoteDevice, so the secret of a device is not written out with this
// form. The "connected" and "viewing" keys have no counterpart in the stored record.
template <>
struct ostrel::RecordSpec<ostrel::remote_viewer::RemoteDeviceInfo> {
  using I = remote_viewer::RemoteDeviceInfo;
  static constexpr std::string_view name = "RemoteDeviceInfo";
  static constexpr auto fields = std::make_tuple(
      field("id", &I::id), field("status", &I::status), field("createdAt", &I::created_at),
      field("lastSeen", &I::last_seen), field("deviceName", &I::device_name), field("model", &I::model),
      field("os", &I::os), field("label", &I::label), field("canReceive", &I::can_receive),
      field("connected", &I::connected), field("viewing", &I::viewing));
  static constexpr RecordOptions options{.deny_unknown_fields = false, .array_form = false};
};

// "qr" is a string that itself contains JSON text, not a nested object. "deviceId" is the registry
// id of the pending record, the one that rename and forget accept.
template <>
struct ostrel::RecordSpec<ostrel::remote_viewer::RemotePairing> {
  using P = remote_viewer::RemotePairing;
  static constexpr std::string_view name = "RemotePairing";
  static constexpr auto fields =
      std::make_tuple(field("qr", &P::qr), field("deviceId", &P::device_id), field("expiresAt", &P::expires_at));
  static constexpr RecordOptions options{.deny_unknown_fields = false, .array_form = false};
};
