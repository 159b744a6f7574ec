/*
 * Reads and writes the pairing file, one entry per practitioner. Loading is forgiving: a missing
 * folder, an unreadable file or invalid JSON gives an empty store, while writing reports its
 * errors. save() and clear_for() load the whole store, change one entry and write everything back,
 * and trim the practitioner id just as load_for() does.
 */
#include "receiver/store.h"

#include <system_error>

#include <fmt/core.h>

#include "core/atomic_file.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "receiver/records.h"
#include "settings/config_dir.h"

namespace ostrel::receiver {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "ostrel_lib::receiver";

// The store's entries, read one by one: a damaged entry is skipped (and
// logged) so that it never costs the other practitioners their pairing.
PairingStore read_entries(const ParsedJson& doc) {
  PairingStore store;
  if (!doc.value.is_object()) return store;
  auto it = doc.value.find("pairings");
  if (it == doc.value.end() || !it->is_object()) return store;
  for (auto entry = it->begin(); entry != it->end(); ++entry) {
    // The path names the entry in error texts: for key "p1" it is "/pairings/p1".
    ReadContext ctx{&doc.duplicates, fmt::format("/pairings/{}", entry.key())};
    auto record = read_json<ReceiverPairing>(entry.value(), ctx);
    if (!record) {
      log::warn(kLog, "[Receiver] appairage illisible ignoré pour « {} » : {}", entry.key(), record.error());
      continue;
    }
    store.pairings.emplace(entry.key(), std::move(*record));
  }
  return store;
}

}  // namespace

// The former format is tried only when no entry was read, so a current file with a readable
// pairing never reaches it.
PairingStore parse_store_text(std::string_view text) {
  auto doc = parse_json(text);
  if (!doc) return {};
  PairingStore store = read_entries(*doc);
  if (!store.pairings.empty()) return store;
  // The former form: one bare pairing as the whole file.
  auto former = read_json<ReceiverPairing>(doc->value, context_of(*doc));
  // All four texts must be present, because the former form has no outer key to vouch for the
  // record and the practitioner id becomes its key.
  if (former && !former->token.empty() && !former->cert_pem.empty() && !former->address.empty() &&
      !former->practitioner_id.empty()) {
    log::info(kLog, "[Receiver] appairage repris depuis l'ancien format de fichier");
    // The map's pair builds its key first, so the id is copied before the record is moved from.
    store.pairings.emplace(former->practitioner_id, std::move(*former));
  }
  return store;
}

std::string store_text(const PairingStore& store) {
  OrderedJson entries = OrderedJson::object();
  for (const auto& [key, pairing] : store.pairings) entries[key] = write_json(pairing);
  OrderedJson root = OrderedJson::object();
  root["pairings"] = std::move(entries);
  return to_json_pretty(root);
}

PairingStore load_store(const fs::path& config_root) {
  auto dir = settings::get_ostrel_config_dir(config_root);
  if (!dir) return {};
  auto text = read_file(*dir / kPairingFileName);
  if (!text) return {};
  return parse_store_text(*text);
}

Status save_store(const fs::path& config_root, const PairingStore& store) {
  OSTREL_TRY(auto dir, settings::get_ostrel_config_dir(config_root));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(fmt::format("création du dossier de config : {}", ec.message()));
  std::string text;
  // An exception while building the text becomes a failed Status before the file is touched, so
  // the previous file stays in place.
  try {
    text = store_text(store);
  } catch (const std::exception& e) {
    return fail(fmt::format("sérialisation de l'appairage : {}", e.what()));
  }
  // The file holds bearer tokens: readable by this user only.
  auto written = write_file_atomic(dir / kPairingFileName, text, 0600);
  if (!written) return fail(fmt::format("écriture de l'appairage : {}", written.error()));
  return {};
}

// An unknown practitioner gets a default pairing with an empty token, which status() treats as not
// paired.
ReceiverPairing load_for(const fs::path& config_root, std::string_view practitioner_id) {
  auto store = load_store(config_root);
  auto it = store.pairings.find(std::string(trim_white_space(practitioner_id)));
  if (it == store.pairings.end()) return {};
  return it->second;
}

// Replaces an earlier pairing of the same practitioner. An id of white space alone is refused, as
// it would trim to an empty key.
Status save(const fs::path& config_root, const ReceiverPairing& pairing) {
  std::string key(trim_white_space(pairing.practitioner_id));
  if (key.empty()) return fail("appairage sans praticien : enregistrement refusé");
  auto store = load_store(config_root);
  store.pairings.insert_or_assign(key, pairing);
  return save_store(config_root, store);
}

Status clear_for(const fs::path& config_root, std::string_view practitioner_id) {
  auto store = load_store(config_root);
  // Nothing to remove is a success and writes nothing.
  if (store.pairings.erase(std::string(trim_white_space(practitioner_id))) == 0) return {};
  // Other practitioners' pairings are kept by a rewrite; when the last one goes, the file itself
  // is deleted.
  if (!store.pairings.empty()) return save_store(config_root, store);
  auto dir = settings::get_ostrel_config_dir(config_root);
  if (!dir) return {};
  fs::path file = *dir / kPairingFileName;
  std::error_code ec;
  if (!fs::exists(file, ec)) return {};
  // remove() returns false without an error when the file has already gone, which counts as
  // success.
  if (!fs::remove(file, ec) && ec) return fail(fmt::format("suppression de l'appairage : {}", ec.message()));
  return {};
}

}  // namespace ostrel::receiver
