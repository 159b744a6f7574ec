/*
 * Ties the office-server link's C++ records and enums to their JSON texts, each specialization
 * pairing key texts with member pointers for the core's read_json and write_json. Two key styles
 * live side by side: camelCase in the pairing file and the status, identity and remote-parameter
 * records, snake_case in the sync and pairing messages of the server. The key texts are the stored
 * and exchanged format, so a C++ member can be renamed freely but a key cannot. Everything here is
 * a compile-time constant, with no state and no order of calls.
 */
#pragma once
// The JSON forms of the office-server link's records. Include from .cpp files
// only (pulls in nlohmann/json).
#include <tuple>

#include "core/record_table.h"
#include "receiver/store.h"
#include "receiver/wire.h"

// One entry of the pairing file: store.cpp writes it under "pairings" and reads it back, also when
// a whole file is one bare pairing. Changing a key text here would leave pairings already on disk
// unreadable under the new name. Only receiverId and remote carry or_default(); a new field needs
// the same thought, since existing files will not contain it.
template <>
struct ostrel::RecordSpec<ostrel::receiver::ReceiverPairing> {
  using T = ostrel::receiver::ReceiverPairing;
  static constexpr std::string_view name = "ReceiverPairing";
  static constexpr auto fields = std::make_tuple(
      ostrel::field("address", &T::address), ostrel::field("certPem", &T::cert_pem),
      ostrel::field("certFingerprint", &T::cert_fingerprint), ostrel::field("token", &T::token),
      ostrel::field("posteId", &T::poste_id), ostrel::field("practitionerId", &T::practitioner_id),
      ostrel::field("label", &T::label), ostrel::field("pairedAt", &T::paired_at),
      ostrel::field("receiverId", &T::receiver_id).or_default(), ostrel::field("remote", &T::remote).or_default());
  static constexpr ostrel::RecordOptions options{.array_form = false};
};

// A certificate and its fingerprint, both declared without or_default().
template <>
struct ostrel::RecordSpec<ostrel::receiver::CertResponse> {
  using T = ostrel::receiver::CertResponse;
  static constexpr std::string_view name = "CertResponse";
  static constexpr auto fields = std::make_tuple(ostrel::field("pem", &T::pem), ostrel::field("fingerprint", &T::fingerprint));
  static constexpr ostrel::RecordOptions options{.array_form = false};
};

// The record name is "VersionResponse" although the C++ type is VersionOnly; the two need not
// match.
template <>
struct ostrel::RecordSpec<ostrel::receiver::VersionOnly> {
  using T = ostrel::receiver::VersionOnly;
  static constexpr std::string_view name = "VersionResponse";
  static constexpr auto fields = std::make_tuple(ostrel::field("version", &T::version));
  static constexpr ostrel::RecordOptions options{.array_form = false};
};

// What status() reads from GET /sync/meta. receiver_id is the one field with or_default(), and
// status() accordingly tests it before storing a newly learnt id in the pairing.
template <>
struct ostrel::RecordSpec<ostrel::receiver::SyncMetaView> {
  using T = ostrel::receiver::SyncMetaView;
  static constexpr std::string_view name = "SyncMeta";
  static constexpr auto fields = std::make_tuple(
      ostrel::field("receiver_version", &T::receiver_version), ostrel::field("server_seq", &T::server_seq),
      ostrel::field("cursor", &T::cursor), ostrel::field("receiver_id", &T::receiver_id).or_default());
  static constexpr ostrel::RecordOptions options{.array_form = false};
};

// The array names no enumerators, so position is the only link between a text and its ClientType
// value. Reordering either side alone would silently exchange the texts.
template <>
struct ostrel::EnumSpec<ostrel::receiver::ClientType> {
  static constexpr std::array<std::string_view, 3> names{"desktop-cabinet", "desktop-home", "mobile"};
};

// The pairing message's fields. None carries or_default(), the label fields included.
template <>
struct ostrel::RecordSpec<ostrel::receiver::PairRequest> {
  using T = ostrel::receiver::PairRequest;
  static constexpr std::string_view name = "PairRequest";
  static constexpr auto fields = std::make_tuple(
      ostrel::field("code", &T::code), ostrel::field("device_id", &T::device_id),
      ostrel::field("practitioner_id", &T::practitioner_id), ostrel::field("practitioner_label", &T::practitioner_label),
      ostrel::field("client_type", &T::client_type), ostrel::field("label", &T::label),
      ostrel::field("protocol_version", &T::protocol_version));
  static constexpr ostrel::RecordOptions options{.array_form = false};
};

// Holds the token and poste_id that the pairing record also has fields for. cabinet_id and
// receiver_id carry or_default(), the other four do not.
template <>
struct ostrel::RecordSpec<ostrel::receiver::PairResponse> {
  using T = ostrel::receiver::PairResponse;
  static constexpr std::string_view name = "PairResponse";
  static constexpr auto fields = std::make_tuple(
      ostrel::field("poste_id", &T::poste_id), ostrel::field("token", &T::token),
      ostrel::field("cabinet_id", &T::cabinet_id).or_default(),
      ostrel::field("receiver_version", &T::receiver_version),
      ostrel::field("protocol_version", &T::protocol_version),
      ostrel::field("receiver_id", &T::receiver_id).or_default());
  static constexpr ostrel::RecordOptions options{.array_form = false};
};

// The answer of status(). A computer without a usable pairing gets a default-constructed one, and
// a failed check fills error while the pairing details stay present.
template <>
struct ostrel::RecordSpec<ostrel::receiver::ReceiverStatus> {
  using T = ostrel::receiver::ReceiverStatus;
  static constexpr std::string_view name = "ReceiverStatus";
  static constexpr auto fields = std::make_tuple(
      ostrel::field("paired", &T::paired), ostrel::field("address", &T::address), ostrel::field("label", &T::label),
      ostrel::field("certFingerprintHuman", &T::cert_fingerprint_human),
      ostrel::field("practitionerId", &T::practitioner_id), ostrel::field("online", &T::online),
      ostrel::field("receiverVersion", &T::receiver_version), ostrel::field("serverSeq", &T::server_seq),
      ostrel::field("cursor", &T::cursor), ostrel::field("error", &T::error), ostrel::field("via", &T::via),
      ostrel::field("remote", &T::remote), ostrel::field("remoteCapable", &T::remote_capable));
  static constexpr ostrel::RecordOptions options{.array_form = false};
};

// The identity shown before pairing, with the fingerprint both in its plain form and in its
// human-readable one.
template <>
struct ostrel::RecordSpec<ostrel::receiver::ReceiverIdentity> {
  using T = ostrel::receiver::ReceiverIdentity;
  static constexpr std::string_view name = "ReceiverIdentity";
  static constexpr auto fields = std::make_tuple(
      ostrel::field("address", &T::address), ostrel::field("certFingerprint", &T::cert_fingerprint),
      ostrel::field("certFingerprintHuman", &T::cert_fingerprint_human),
      ostrel::field("receiverVersion", &T::receiver_version), ostrel::field("protocolVersion", &T::protocol_version));
  static constexpr ostrel::RecordOptions options{.array_form = false};
};

// Matched by position like the ClientType texts, so "lan" must stay first for as long as Via::Lan
// is the first enumerator.
template <>
struct ostrel::EnumSpec<ostrel::receiver::Via> {
  static constexpr std::array<std::string_view, 2> names{"lan", "relay"};
};

// Alone among the records here it declares no options, so array_form is not switched off for it.
template <>
struct ostrel::RecordSpec<ostrel::receiver::RemoteParams> {
  using T = ostrel::receiver::RemoteParams;
  static constexpr std::string_view name = "RemoteParams";
  static constexpr auto fields = std::make_tuple(ostrel::field("relayUrl", &T::relay_url), ostrel::field("token", &T::token),
                                                 ostrel::field("receiverId", &T::receiver_id).or_default());
};

template <>
struct ostrel::RecordSpec<ostrel::receiver::RemotePairParams> {
  using T = ostrel::receiver::RemotePairParams;
  static constexpr std::string_view name = "RemotePairParams";
  static constexpr auto fields = std::make_tuple(ostrel::field("receiverId", &T::receiver_id));
  static constexpr ostrel::RecordOptions options{.array_form = false};
};
