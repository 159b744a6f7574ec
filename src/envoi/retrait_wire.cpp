// The pick-up wire: the sending's description, refusal bodies and their
// messages, the relay address. Pure: no file, catalog or network.
#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "core/json.h"
#include "core/text.h"
#include "envoi/code.h"
#include "envoi/retrait.h"

namespace ostrel::envoi::retrait {

namespace {

// Each row pairs the code of a refusal body with the sentence shown for it. The rows are string
// literals, so a view into this table stays valid for the whole run; refus_code relies on that.
constexpr std::string_view kRefus[][2] = {
    {"inconnu", "Ce code n'est pas reconnu. Vérifiez-le auprès de votre confrère."},
    {"expire", "Ce code a expiré. Demandez un nouveau code à votre confrère."},
    {"retire", "Cet envoi a déjà été reçu : un code ne sert qu'une fois. Demandez un nouveau code à votre confrère."},
    {"annule", "Votre confrère a annulé cet envoi."},
    {"vide", "Les photos de cet envoi n'existent plus chez votre confrère."},
    {"bloque", "Trop de codes erronés ont été essayés. Réessayez dans un quart d'heure."},
};

// The deepest nesting of a JSON value, counted without recursion.
std::size_t profondeur(const Json& root) {
  // Starts from 0 because a scalar root holds no level at all. For {"a":[1]} the object counts 1,
  // the array 2, and the number is skipped, which gives 2.
  std::size_t deepest = 0;
  std::vector<std::pair<const Json*, std::size_t>> stack{{&root, 1}};
  while (!stack.empty()) {
    auto [v, d] = stack.back();
    stack.pop_back();
    if (!v->is_structured()) continue;
    deepest = std::max(deepest, d);
    for (const auto& child : *v) stack.emplace_back(&child, d + 1);
  }
  return deepest;
}

// The outermost object counts as level 1, so 128 nested containers pass and 129 are refused.
constexpr std::size_t kMaxDepth = 128;

}  // namespace

// ---- wire -------------------------------------------------------------------------

Result<RetraitEnvoi> lire_retrait(std::string_view body) {
  OSTREL_TRY(auto doc, parse_json_no_duplicates(body));
  if (!doc.is_object()) return fail("un objet est attendu");
  // The depth is checked before any part of the document is written back to text and handed to the
  // other readers, so they meet a bounded nesting.
  if (profondeur(doc) > kMaxDepth) return fail("imbrication trop profonde");
  RetraitEnvoi out;
  // Copies the listed keys alone, so `lignes`, `fichiers` and unknown keys stay out of the text
  // given to lire_manifeste_text. A missing key stays missing here and is left for that reader to
  // judge.
  Json m = Json::object();
  for (const char* k : {"format", "catalogue", "appli", "creeLe", "casId", "titre", "photos", "poids",
                        "identiteGardee", "emetteur"})
    if (auto it = doc.find(k); it != doc.end()) m[k] = *it;
  OSTREL_TRY(out.manifeste, lire_manifeste_text(to_json_text(m)));
  auto lignes = doc.find("lignes");
  auto fichiers = doc.find("fichiers");
  if (lignes == doc.end() || !lignes->is_array()) return fail("`lignes` manque");
  if (fichiers == doc.end() || !fichiers->is_array()) return fail("`fichiers` manque");
  // One unreadable row refuses the whole sending: the caller gets a complete RetraitEnvoi or an
  // error, not a partial list.
  for (const auto& l : *lignes) {
    if (!l.is_object()) return fail("ligne illisible");
    OSTREL_TRY(auto ligne, lire_ligne(to_json_text(l)));
    // lire_ligne can succeed and still hold no row; here that counts as a failure too.
    if (!ligne) return fail("ligne illisible");
    out.lignes.push_back(std::move(*ligne));
  }
  for (const auto& f : *fichiers) {
    if (!f.is_object()) return fail("fichier illisible");
    auto e = f.find("empreinte");
    if (e == f.end() || !e->is_string()) return fail("`empreinte` manque");
    FichierEnvoi fe{e->get<std::string>(), std::nullopt};
    // A missing or null `taille` is accepted and leaves the size empty, unlike `empreinte`, which
    // must be a string.
    if (auto t = f.find("taille"); t != f.end() && !t->is_null()) {
      // The unsigned case goes first because is_number_integer is also true for unsigned numbers.
      // The bound is tested before the cast: 9223372036854775807 passes, 9223372036854775808 is
      // refused instead of wrapping to a negative size.
      if (t->is_number_unsigned()) {
        if (t->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return fail("`taille` hors limites");
        fe.taille = static_cast<std::int64_t>(t->get<std::uint64_t>());
      } else if (t->is_number_integer()) {
        fe.taille = t->get<std::int64_t>();
      } else {
        // Floating-point numbers end here as well, even 12.0.
        return fail("`taille` illisible");
      }
    }
    out.fichiers.push_back(std::move(fe));
  }
  return out;
}

std::optional<std::string_view> refus_code(std::string_view body) {
  auto doc = parse_json_no_duplicates(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto it = doc->find("refus");
  if (it == doc->end() || !it->is_string()) return std::nullopt;
  const auto& s = it->get_ref<const std::string&>();
  // Returns the table's own copy of the code, not the parsed string, because the document is
  // destroyed when this method returns. A code absent from the table gives nothing.
  for (const auto& r : kRefus)
    if (r[0] == s) return r[0];
  return std::nullopt;
}

// A known code in the body decides the sentence whatever the status. With no body, an unreadable
// one or an unknown code, the status is quoted instead, for example "(HTTP 404)".
std::string refus_de(std::uint16_t status, const std::optional<std::string_view>& body) {
  if (body) {
    if (auto code = refus_code(*body)) {
      for (const auto& r : kRefus)
        if (r[0] == *code) return std::string(r[1]);
    }
  }
  return fmt::format("Le cabinet de votre confrère a refusé la réception (HTTP {}).", status);
}

std::string message_relais(std::string_view code) {
  if (code == "code_invalide") return "Ce code n'est pas reconnu. Vérifiez-le auprès de votre confrère.";
  if (code == "receiver_offline")
    return "Le serveur du cabinet de votre confrère est éteint ou hors ligne. Réessayez plus tard ou prévenez-le.";
  if (code == "too_many_sessions" || code == "too_many_attempts")
    return "Trop de tentatives depuis cette connexion. Réessayez dans un quart d'heure.";
  // Any other code, the empty one included, is told as a passing outage.
  return "Le service de réception Ostrel est momentanément indisponible. Réessayez plus tard.";
}

std::optional<std::string> adresse_relais(std::string_view url) {
  std::string t(trim_white_space(url));
  // The scheme is tested on the trimmed text, so that "ws://" alone passes.
  bool scheme = t.starts_with("wss://") || t.starts_with("ws://");
  while (!t.empty() && t.back() == '/') t.pop_back();
  if (t.empty() || !scheme) return std::nullopt;
  return t;
}

}  // namespace ostrel::envoi::retrait
