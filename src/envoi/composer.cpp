/*
 * Gathers the rows and original files of one case, renames them under ids that belong to that
 * case, and drops the columns the request does not let out. The case row, read or built from
 * chosen photos, gives an ordered photo list; screening keeps the photos whose session and patient
 * are also usable, and the later steps work from what it kept. Rows leave in a fixed order: lookup
 * rows, patients, sessions, photos, edit events, then the case. Patient, session, photo, event and
 * device ids go through identifiant_derive, so a reference must be derived with the same kind as
 * the row it points to. Warnings gather along the way without stopping the work.
 */
#include "envoi/composer.h"

#include <fmt/core.h>

#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "core/hash.h"
#include "core/json.h"
#include "core/text.h"
#include "envoi/code.h"

namespace ostrel::envoi {
namespace {

using Names = std::vector<std::string_view>;

// These lists are allow-lists: a column named in neither list of its table is dropped by filtrer,
// so a new catalog column stays out until it is added here. nom and prenom are in the
// unconditional list, but step 9 overwrites both when the identity is not kept.
const Names kPatients = {"id", "nom", "prenom", "created_at", "updated_at"};
const Names kPatientsIdentity = {"date_naissance", "email", "telephone", "notes"};
const Names kSessions = {"id",           "patient_id",      "captured_at", "status",     "treatment_type",
                         "treatment_phase", "specialty_id", "class_ids",   "created_at", "updated_at"};
const Names kSessionsIdentity = {"title", "notes"};
// original_filename passes here and is replaced in step 11 when the identity is not kept.
// raw_content_hash has to stay, because the import refuses a photo row without it and uses it to
// find the photo's file in the package.
const Names kPhotos = {"id",
                       "session_id",
                       "original_filename",
                       "mime_type",
                       "byte_size",
                       "width",
                       "height",
                       "orientation",
                       "captured_at_exif",
                       "exif_json",
                       "pick_status",
                       "rating",
                       "color_label",
                       "is_duplicate",
                       "duplicate_of",
                       "parent_id",
                       "label_id",
                       "is_reference",
                       "original_width",
                       "original_height",
                       "cumulative_crop_x",
                       "cumulative_crop_y",
                       "cumulative_crop_width",
                       "cumulative_crop_height",
                       "cumulative_crop_rotation",
                       "baked_transforms",
                       "baked_fine_rotation",
                       "geometry_model",
                       "raw_content_hash",
                       "created_at",
                       "updated_at"};
const Names kPhotosIdentity = {"notes"};
const Names kEvents = {"id",   "photo_id",  "created_at",     "device_id",       "kind",
                       "edit_type", "parameter_path", "parameter_value", "target_event_id", "updated_at"};
const Names kCases = {"id", "title", "specialty_id", "photo_ids", "created_at", "updated_at"};
const Names kNone = {};

// Text of a column trimmed, or "" when blank.
std::string trimmed(const Json& row, std::string_view column) {
  auto it = row.find(column);
  // A missing column, null, a number or another non-text value all read as blank, so callers need
  // no type check of their own.
  if (it == row.end() || !it->is_string()) return {};
  return std::string(trim_white_space(it->get_ref<const std::string&>()));
}
bool blank(const Json& row, std::string_view column) { return trimmed(row, column).empty(); }

std::string lower_ascii(std::string s) {
  // Only the ASCII letters change; the bytes of multi-byte UTF-8 characters are all above 'Z' or
  // negative as char, and pass through untouched.
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string extension_for(const Json& src) {
  std::string name = trimmed(src, "original_filename");
  if (!name.empty()) {
    auto dot = name.rfind('.');
    // The last dot decides: "scan.final.TIF" gives "tif". A name with no dot, or ending in one,
    // such as "scan.", falls through to the MIME type.
    if (dot != std::string::npos && dot + 1 < name.size()) return lower_ascii(name.substr(dot + 1));
  }
  std::string mime = trimmed(src, "mime_type");
  if (mime == "image/jpeg") return "jpg";
  if (mime == "image/tiff") return "tif";
  if (mime == "image/heic" || mime == "image/heif") return "heic";
  if (mime == "image/png") return "png";
  return "bin";
}

}  // namespace

std::string_view avertissement_tag(Avertissement::Type type) {
  switch (type) {
    case Avertissement::Type::PhotoAbsente: return "photo_absente";
    case Avertissement::Type::PhotoSansOriginal: return "photo_sans_original";
    case Avertissement::Type::GeometrieAncienne: return "geometrie_ancienne";
    case Avertissement::Type::RecadrageAncien: return "recadrage_ancien";
  }
  // Reached only by a value outside the enumerators, since each of them returns from the switch. A
  // new enumerator needs a case here and a branch in avertissement_de, or it will not survive a
  // round trip.
  return "photo_absente";
}

OrderedJson avertissement_json(const Avertissement& a) {
  OrderedJson o = OrderedJson::object();
  o["type"] = std::string(avertissement_tag(a.type));
  o["photo_id"] = a.photo_id;
  return o;
}

OrderedJson avertissements_json(const std::vector<Avertissement>& list) {
  OrderedJson arr = OrderedJson::array();
  for (const auto& a : list) arr.push_back(avertissement_json(a));
  return arr;
}

// Reads back what avertissement_json writes. The tag is checked before photo_id, so a value wrong
// in both reports the tag; keys other than these two are ignored.
Result<Avertissement> avertissement_de(const Json& value) {
  if (!value.is_object())
    return fail(fmt::format("invalid type: {}, expected internally tagged enum Avertissement",
                            describe_json_value(value)));
  auto t = value.find("type");
  if (t == value.end()) return fail("missing field `type`");
  if (!t->is_string())
    return fail(fmt::format("invalid type: {}, expected variant identifier", describe_json_value(*t)));
  const auto& tag = t->get_ref<const std::string&>();
  Avertissement a{};
  if (tag == "photo_absente") a.type = Avertissement::Type::PhotoAbsente;
  else if (tag == "photo_sans_original") a.type = Avertissement::Type::PhotoSansOriginal;
  else if (tag == "geometrie_ancienne") a.type = Avertissement::Type::GeometrieAncienne;
  else if (tag == "recadrage_ancien") a.type = Avertissement::Type::RecadrageAncien;
  else
    return fail(fmt::format("unknown variant `{}`, expected one of `photo_absente`, `photo_sans_original`, "
                            "`geometrie_ancienne`, `recadrage_ancien`",
                            tag));
  auto p = value.find("photo_id");
  if (p == value.end()) return fail("missing field `photo_id`");
  if (!p->is_string())
    return fail(fmt::format("invalid type: {}, expected a string", describe_json_value(*p)));
  a.photo_id = p->get<std::string>();
  return a;
}

// Hashes the tag, case id, kind and source id, and shapes the first 16 bytes as a UUID. The same
// input gives the same id, so composing a case twice names its rows alike, while another case id
// gives the same patient a different id. Changing the tag, the order or the separators would
// change the ids, and rows from later sendings would no longer match those already imported.
std::string identifiant_derive(std::string_view cas_id, std::string_view kind, std::string_view id) {
  std::string data(kDeriveTag);
  data += cas_id;
  // The zero byte marks where one part ends: without it, "ab" followed by "c" and "a" followed by
  // "bc" would hash alike.
  data.push_back('\0');
  data += kind;
  data.push_back('\0');
  data += id;
  auto d = sha256(data);
  std::array<std::byte, 16> b{};
  for (std::size_t i = 0; i < 16; ++i) b[i] = d[i];
  // Sets the UUID version to 8 and, on byte 8, the variant bits to 10, leaving the other bits from
  // the hash. For example 0x3A becomes 0x8A in byte 6, and 0xFF becomes 0xBF in byte 8.
  b[6] = (b[6] & std::byte{0x0F}) | std::byte{0x80};
  b[8] = (b[8] & std::byte{0x3F}) | std::byte{0x80};
  std::string hex = to_hex(b);
  // Cuts the 32 hex digits into groups of 8, 4, 4, 4 and 12.
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

// The line's id and date are read from the row itself, so the caller must have put the derived id
// in place first. A row with a blank updated_at is dated by its created_at. The row is moved only
// after these reads.
void pousser(std::vector<LigneEnvoi>& lignes, std::string_view table, Json row) {
  LigneEnvoi l;
  l.table = std::string(table);
  l.id = trimmed(row, "id");
  l.updated_at = trimmed(row, "updated_at");
  if (l.updated_at.empty()) l.updated_at = trimmed(row, "created_at");
  l.contenu = std::move(row);
  lignes.push_back(std::move(l));
}

// Copies the columns of the first list, and those of the second only when the identity is kept.
// Anything that is not an object gives an empty object.
Json filtrer(const Json& row, const Names& toujours, const Names& identite, bool garder_identite) {
  Json out = Json::object();
  if (!row.is_object()) return out;
  for (auto it = row.begin(); it != row.end(); ++it) {
    const std::string& key = it.key();
    bool keep = std::find(toujours.begin(), toujours.end(), key) != toujours.end();
    if (!keep && garder_identite) keep = std::find(identite.begin(), identite.end(), key) != identite.end();
    if (keep) out[key] = it.value();
  }
  return out;
}

void filtrer_exif(Json& exif, bool garder_identite) {
  if (!exif.is_object()) return;
  // erase returns the next entry, so the iterator advances only when nothing was removed. Keys
  // starting with "gps" in any letter case go even when the identity is kept; the three named keys
  // go only when it is not.
  for (auto it = exif.begin(); it != exif.end();) {
    std::string k = lower_ascii(it.key());
    bool drop = k.size() >= 3 && k.compare(0, 3, "gps") == 0;
    if (!drop && !garder_identite) drop = k == "artist" || k == "software" || k == "description";
    if (drop) it = exif.erase(it);
    else ++it;
  }
}

// Accepts an array or a text that holds one, as id lists come in both forms. Order and duplicates
// are kept and non-text entries skipped: the text ["a", 3, "b"] gives a and b. A null pointer,
// other types and malformed text give an empty list.
std::vector<std::string> lire_ids(const Json* value) {
  std::vector<std::string> out;
  if (!value) return out;
  Json parsed;
  const Json* arr = nullptr;
  if (value->is_string()) {
    // With exceptions turned off, malformed text yields a discarded value, which is not an array
    // and so leaves arr null.
    parsed = Json::parse(value->get_ref<const std::string&>(), nullptr, false);
    if (parsed.is_array()) arr = &parsed;
  } else if (value->is_array()) {
    arr = value;
  }
  if (!arr) return out;
  for (const auto& e : *arr)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

// The result is a JSON text value containing the array, not an array, which lire_ids reads back.
// Invalid UTF-8 in an id is replaced instead of making dump throw.
Json ecrire_ids(const std::vector<std::string>& ids) {
  Json arr = Json::array();
  for (const auto& id : ids) arr.push_back(id);
  try {
    return Json(arr.dump(-1, ' ', false, Json::error_handler_t::replace));
  } catch (...) {
    return Json("[]");
  }
}

Result<Composition> composer(Source& source, const Demande& d) {
  const bool keep = d.garder_identite;
  auto derive = [&](std::string_view kind, const Json& row, std::string_view column) {
    return identifiant_derive(d.cas_id, kind, trimmed(row, column));
  };

  // Step 1: the case row.
  Json cas;
  if (std::holds_alternative<SelectionCas>(d.selection)) {
    OSTREL_TRY(auto row, source.ligne("clinical_cases", d.cas_id));
    if (!row) return fail("Ce cas clinique n'existe plus.");
    cas = std::move(*row);
  } else {
    const auto& sel = std::get<SelectionPhotos>(d.selection);
    if (sel.photo_ids.empty()) return fail("Aucune photo à envoyer : glissez des photos dans la composition.");
    std::set<std::optional<std::string>> specialities;
    std::unordered_set<std::string> sessions_met;
    for (const auto& pid : sel.photo_ids) {
      OSTREL_TRY(auto photo, source.ligne("photos", pid));
      if (!photo) continue;
      std::string sid = trimmed(*photo, "session_id");
      // Photos of one session need a single read of it, as they would add the same specialty.
      if (!sessions_met.insert(sid).second) continue;
      OSTREL_TRY(auto session, source.ligne("sessions", sid));
      if (!session) continue;
      std::string spec = trimmed(*session, "specialty_id");
      // A session without a specialty is entered as nullopt, not skipped, so it counts as a
      // difference. Sessions with "A" and "A" give the case specialty A; "A" and none make two
      // entries, and the case gets null.
      specialities.insert(spec.empty() ? std::nullopt : std::optional<std::string>(spec));
    }
    cas = Json::object();
    cas["id"] = d.cas_id;
    cas["title"] = std::string(kDefaultTitle);
    // The size test comes first, as begin() of an empty set, when no photo or session was found,
    // must not be dereferenced. The second test rules out a lone nullopt.
    if (specialities.size() == 1 && *specialities.begin()) cas["specialty_id"] = **specialities.begin();
    else cas["specialty_id"] = nullptr;
    cas["photo_ids"] = ecrire_ids(sel.photo_ids);
    cas["created_at"] = sel.cree_le;
    cas["updated_at"] = sel.cree_le;
  }

  // Step 2.
  auto pit = cas.find("photo_ids");
  std::vector<std::string> photo_list = lire_ids(pit == cas.end() ? nullptr : &*pit);

  Composition c;
  c.cas_id = d.cas_id;
  c.identite_gardee = keep;
  auto warn = [&](Avertissement::Type t, std::string id) { c.avertissements.push_back({t, std::move(id)}); };

  // Step 3: screening.
  std::vector<Json> patients, sessions, photos;
  std::unordered_set<std::string> seen;
  std::unordered_map<std::string, bool> session_ok, patient_ok;
  for (const auto& entry : photo_list) {
    // The first occurrence of an id wins, so a photo listed twice is sent once, and the order of
    // the list carries through to the photo numbers and the case's photo_ids.
    if (!seen.insert(entry).second) continue;
    OSTREL_TRY(auto photo, source.ligne("photos", entry));
    if (!photo || !blank(*photo, "deleted_at")) {
      warn(Avertissement::Type::PhotoAbsente, entry);
      continue;
    }
    if (blank(*photo, "raw_content_hash")) {
      warn(Avertissement::Type::PhotoSansOriginal, entry);
      continue;
    }
    std::string sid = trimmed(*photo, "session_id");
    bool usable;
    // Both outcomes are remembered, unusable ones included. Besides saving reads, this is what
    // puts each session and patient once into the vectors, however many photos share them.
    if (auto s = session_ok.find(sid); s != session_ok.end()) {
      usable = s->second;
    } else {
      OSTREL_TRY(auto session, source.ligne("sessions", sid));
      usable = false;
      if (session && blank(*session, "deleted_at")) {
        std::string patid = trimmed(*session, "patient_id");
        bool pok;
        if (auto p = patient_ok.find(patid); p != patient_ok.end()) {
          pok = p->second;
        } else {
          OSTREL_TRY(auto patient, source.ligne("patients", patid));
          pok = patient && blank(*patient, "deleted_at");
          // A patient is added only when its session is usable too, so no patient or session is
          // sent without at least one photo.
          if (pok) patients.push_back(std::move(*patient));
          patient_ok[patid] = pok;
        }
        usable = pok;
        if (usable) sessions.push_back(std::move(*session));
      }
      session_ok[sid] = usable;
    }
    if (!usable) {
      warn(Avertissement::Type::PhotoAbsente, entry);
      continue;
    }
    std::string geometry = trimmed(*photo, "geometry_model");
    // Only a warning: the photo is still sent. A blank model raises none.
    if (!geometry.empty() && geometry != "parametric") warn(Avertissement::Type::GeometrieAncienne, entry);
    photos.push_back(std::move(*photo));
  }

  // Step 4.
  if (photos.empty())
    return fail("Aucune photo de ce cas ne peut partir : elles sont supprimées ou sans fichier d'origine.");

  // Step 5.
  std::unordered_set<std::string> retained;
  // Built after screening is complete, because a photo may link to one that comes later in the
  // list.
  for (const auto& p : photos)
    if (auto id = trimmed(p, "id"); !id.empty()) retained.insert(id);

  // Step 6: edit journals.
  std::vector<std::pair<std::string, std::vector<Json>>> journals;
  for (const auto& p : photos) {
    std::string pid = trimmed(p, "id");
    OSTREL_TRY(auto events, source.journal(pid));
    for (const auto& e : events) {
      std::string type = trimmed(e, "edit_type");
      if ((type == "crop" || type == "straighten") && !blank(e, "parameter_value")) {
        if (trimmed(e, "parameter_value").find("refWidth") == std::string::npos) {
          warn(Avertissement::Type::RecadrageAncien, pid);
          // One old crop is enough to warn, so a photo gets at most one such warning here; its
          // whole journal is still sent.
          break;
        }
      }
    }
    journals.emplace_back(pid, std::move(events));
  }

  // Step 7: referenced rows.
  std::vector<std::pair<std::string_view, std::string>> wanted;
  // Blank ids are queued too and skipped in the loop below.
  wanted.emplace_back("specialities", trimmed(cas, "specialty_id"));
  for (const auto& s : sessions) {
    wanted.emplace_back("specialities", trimmed(s, "specialty_id"));
    auto ci = s.find("class_ids");
    for (auto& id : lire_ids(ci == s.end() ? nullptr : &*ci)) wanted.emplace_back("classes", std::move(id));
  }
  for (const auto& p : photos) wanted.emplace_back("custom_labels", trimmed(p, "label_id"));
  std::set<std::pair<std::string, std::string>> met;
  for (const auto& [table, id] : wanted) {
    if (id.empty()) continue;
    // The key includes the table, so equal ids in two tables are two rows, while a specialty
    // shared by the case and three sessions is read and sent once.
    if (!met.emplace(std::string(table), id).second) continue;
    OSTREL_TRY(auto row, source.ligne(table, id));
    if (!row) continue;
    if (table == "custom_labels") row->erase("reference_image_path");
    // Lookup rows keep their own ids, which is why specialty_id, class_ids and label_id are copied
    // unchanged into the rows that refer to them.
    pousser(c.lignes, table, std::move(*row));  // step 8
  }

  // Step 9: patients.
  std::size_t n = 0;
  for (const auto& src : patients) {
    ++n;
    Json row = filtrer(src, kPatients, kPatientsIdentity, keep);
    // Derived from the source row with kind "patient", exactly as step 10 does from a session's
    // patient_id, so the two values meet.
    row["id"] = derive("patient", src, "id");
    if (!keep) {
      // One patient becomes "anonyme"; two become "anonyme 1" and "anonyme 2", in the order
      // screening met them.
      row["nom"] = patients.size() == 1 ? std::string("anonyme") : fmt::format("anonyme {}", n);
      row["prenom"] = "Patient";
    }
    pousser(c.lignes, "patients", std::move(row));
  }

  // Step 10: sessions.
  for (const auto& src : sessions) {
    Json row = filtrer(src, kSessions, kSessionsIdentity, keep);
    row["id"] = derive("session", src, "id");
    row["patient_id"] = derive("patient", src, "patient_id");
    pousser(c.lignes, "sessions", std::move(row));
  }

  // Step 11: photos and originals.
  std::vector<std::string> derived_photo_ids;
  std::unordered_set<std::string> originals;
  n = 0;
  for (const auto& src : photos) {
    ++n;
    Json row = filtrer(src, kPhotos, kPhotosIdentity, keep);
    row["id"] = derive("photo", src, "id");
    derived_photo_ids.push_back(row["id"].get<std::string>());
    row["session_id"] = derive("session", src, "session_id");
    for (const char* link : {"parent_id", "duplicate_of"}) {
      std::string target = trimmed(src, link);
      // A link is rewritten only when its target is also being sent; otherwise it becomes null, so
      // the row never names a photo absent from the sending.
      if (!target.empty() && retained.count(target)) row[link] = identifiant_derive(d.cas_id, "photo", target);
      else row[link] = nullptr;
    }
    // Must follow the link loop, which decides duplicate_of: a photo whose model was left behind
    // is no longer marked as a duplicate. The flag is not added to a row that lacked it.
    if (row["duplicate_of"].is_null() && row.contains("is_duplicate")) row["is_duplicate"] = 0;
    if (auto ex = src.find("exif_json"); ex != src.end()) {
      if (ex->is_string()) {
        Json parsed = Json::parse(ex->get_ref<const std::string&>(), nullptr, false);
        if (parsed.is_object()) {
          filtrer_exif(parsed, keep);
          row["exif_json"] = parsed.dump(-1, ' ', false, Json::error_handler_t::replace);
        } else {
          // Text that does not parse to an object cannot be filtered by key, so null is sent in
          // its place.
          row["exif_json"] = nullptr;
        }
      } else {
        row["exif_json"] = *ex;
      }
    }
    // The number is the photo's rank among those kept, with at least two digits: the third, a JPEG
    // named "x.JPG", becomes "photo-03.jpg". The extension comes from the source row, as row is
    // about to lose the original name.
    if (!keep) row["original_filename"] = fmt::format("photo-{:02}.{}", n, extension_for(src));
    std::string empreinte = trimmed(src, "raw_content_hash");
    // Photos with the same content share one file, whose size therefore counts once in poids.
    if (originals.insert(empreinte).second) {
      FichierEnvoi f{empreinte, std::nullopt};
      if (auto bs = src.find("byte_size"); bs != src.end() && bs->is_number_integer()) {
        if (bs->is_number_unsigned()) {
          auto u = bs->get<std::uint64_t>();
          // An unsigned size above the signed range would not convert, so taille stays empty, as
          // it does for a missing or non-integer size.
          if (u <= static_cast<std::uint64_t>(INT64_MAX)) f.taille = static_cast<std::int64_t>(u);
        } else {
          f.taille = bs->get<std::int64_t>();
        }
      }
      // An unknown size adds 0, so poids sums only the sizes that are known. It is added before f
      // is moved away.
      c.poids += f.taille.value_or(0);
      c.fichiers.push_back(std::move(f));
    }
    pousser(c.lignes, "photos", std::move(row));
  }

  // Step 12: edit events.
  for (const auto& [pid, events] : journals) {
    for (const auto& src : events) {
      Json row = filtrer(src, kEvents, kNone, keep);
      row["id"] = derive("event", src, "id");
      // Taken from the photo whose journal was read, so it equals the id given to that photo in
      // step 11.
      row["photo_id"] = identifiant_derive(d.cas_id, "photo", pid);
      row["device_id"] = derive("device", src, "device_id");
      // Uses kind "event" like the ids above, so it matches its target's new id. The test keeps an
      // event without a target from receiving a made-up one.
      if (!blank(src, "target_event_id")) row["target_event_id"] = derive("event", src, "target_event_id");
      pousser(c.lignes, "photo_edit_events", std::move(row));
    }
  }

  // Step 13: the case row.
  std::string title = d.titre ? std::string(trim_white_space(*d.titre)) : std::string();
  if (title.empty()) title = trimmed(cas, "title");
  if (title.empty()) title = std::string(kDefaultTitle);
  Json row = filtrer(cas, kCases, kNone, keep);
  row["title"] = title;
  // Replaces the source ids with the derived ones, in sending order, so photos dropped by
  // screening leave the list as well. The case's own id is not derived: the import requires it to
  // equal the manifest's case id.
  row["photo_ids"] = ecrire_ids(derived_photo_ids);
  pousser(c.lignes, "clinical_cases", std::move(row));

  c.titre = title;
  // Counts photo rows, which can exceed the number of files when photos share content.
  c.photos = photos.size();
  return c;
}

}  // namespace ostrel::envoi
