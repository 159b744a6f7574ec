/*
 * Finds a newer release, fetches its file and passes it to the system, with a signature check on
 * both sides of that last step. check() asks the configured endpoints in order and gives the first
 * usable answer to parse_update_manifest, whose UpdateInfo then feeds download() and install().
 * The bytes travel from download() to install() through the caller, so install() relies only on
 * the signature and the configured key. The methods are const and keep no state between calls.
 */
#include "shell/updater.h"

#include <strings.h>

#include <fmt/core.h>

#include "core/atomic_file.h"
#include "core/base64.h"
#include "core/json.h"
#include "core/log.h"
#include "platform/process.h"
#include "shell/minisign.h"

namespace ostrel::shell {

namespace {

constexpr std::string_view kTarget = "ostrel_lib::updater";

// The search resumes after the inserted text, so a value that itself contains the placeholder is
// not expanded again. `from` must not be empty, or the loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size())
    text.replace(pos, from.size(), to);
}

// A missing key, a value of another type and a non-object all give an empty string, so callers
// need only one emptiness test.
std::string string_member(const Json& obj, const char* key) {
  if (!obj.is_object() || !obj.contains(key) || !obj[key].is_string()) return {};
  return obj[key].get<std::string>();
}

}  // namespace

std::string update_target() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-unknown";
#endif
}

Result<std::optional<UpdateInfo>> parse_update_manifest(std::string_view text, std::string_view current,
                                                        std::string_view target) {
  auto parsed = parse_json(text);
  if (!parsed) return fail(fmt::format("Réponse de mise à jour illisible: {}", parsed.error()));
  const Json& v = parsed->value;
  if (!v.is_object()) return fail("Réponse de mise à jour illisible: un objet JSON est attendu");
  std::string version = string_member(v, "version");
  // One leading "v" is dropped: "v1.4.0" is compared as "1.4.0".
  if (!version.empty() && version.front() == 'v') version.erase(0, 1);
  if (!is_semver(version)) return fail(fmt::format("Réponse de mise à jour illisible: version « {} » invalide", version));
  // An equal or older version is a success holding no update. It returns before the url and
  // signature are looked at, so a manifest without them is still accepted here.
  if (compare_semver(version, current) <= 0) return std::optional<UpdateInfo>();
  UpdateInfo u;
  u.current_version = std::string(current);
  u.version = version;
  u.date = string_member(v, "pub_date");
  u.body = string_member(v, "notes");
  u.target = std::string(target);
  // Once "platforms" is present the flat fields are not consulted: a target missing from it is an
  // error, even if a top-level url exists.
  if (v.contains("platforms")) {
    const Json& platforms = v["platforms"];
    if (!platforms.is_object() || !platforms.contains(std::string(target)))
      return fail(fmt::format("the platform `{}` was not found on the response `platforms` object", target));
    const Json& p = platforms[std::string(target)];
    u.url = string_member(p, "url");
    u.signature = string_member(p, "signature");
  } else {
    u.url = string_member(v, "url");
    u.signature = string_member(v, "signature");
  }
  if (u.url.empty()) return fail("the `url` field was not found on the response");
  if (u.signature.empty()) return fail("the `signature` field was not found on the response");
  return std::optional<UpdateInfo>(std::move(u));
}

Updater::Updater(UpdaterConfig config, std::string current_version, std::string target)
    : config_(std::move(config)), current_(std::move(current_version)), target_(std::move(target)) {}

Result<std::optional<UpdateInfo>> Updater::check(const CheckOptions& options) const {
  if (config_.endpoints.empty()) return fail("Aucune adresse de mise à jour configurée");
  std::string last_error;
  // Taken by value, because the placeholders are filled in on the copy and the configured address
  // must stay a template.
  for (std::string url : config_.endpoints) {
    replace_all(url, "{{current_version}}", current_);
    replace_all(url, "{{target}}", "linux");
    // Keeps what follows the first dash: "linux-x86_64" gives "x86_64". Without a dash, npos + 1
    // wraps to 0 and the whole target is used.
    replace_all(url, "{{arch}}", target_.substr(target_.find('-') + 1));
    FetchRequest req;
    req.url = url;
    req.headers = options.headers;
    req.headers.emplace_back("Accept", "application/json");
    req.connect_timeout = options.timeout;
    req.proxy = options.proxy;
    auto op = FetchOperation::start(req);
    auto head = op->head();
    if (!head) {
      last_error = head.error();
      log::warn(kTarget, "[Updater] {} injoignable: {}", url, last_error);
      continue;
    }
    // No content means no update: the check ends here as a success and later endpoints are not
    // asked.
    if (head->status == 204) return std::optional<UpdateInfo>();
    auto body = op->read_all();
    if (!body) {
      last_error = body.error();
      continue;
    }
    if (head->status < 200 || head->status >= 300) {
      last_error = fmt::format("Serveur de mise à jour: statut {}", head->status);
      log::warn(kTarget, "[Updater] {}: statut {}", url, head->status);
      continue;
    }
    // A 2xx answer is final. If its manifest cannot be read, that error is returned and the
    // remaining endpoints are not tried.
    return parse_update_manifest(*body, current_, target_);
  }
  // When each endpoint has failed, only the error of the last one is answered.
  return fail(last_error);
}

Result<std::string> Updater::download(const UpdateInfo& update, const FetchHeaders& headers,
                                      const std::function<void(std::size_t, std::size_t)>& progress) const {
  // The key is parsed before any request, so a bad configuration fails without downloading
  // anything.
  OSTREL_TRY(auto key, parse_configured_public_key(config_.pubkey));
  FetchRequest req;
  req.url = update.url;
  req.headers = headers;
  req.headers.emplace_back("Accept", "application/octet-stream");
  auto op = FetchOperation::start(req);
  OSTREL_TRY(auto head, op->head());
  if (head.status < 200 || head.status >= 300)
    return fail(fmt::format("Téléchargement de la mise à jour: statut {}", head.status));
  // Stays 0 when the header is absent or does not start with a number; progress then reports an
  // unknown total.
  std::size_t total = 0;
  for (const auto& [k, v] : head.headers)
    if (strcasecmp(k.c_str(), "Content-Length") == 0) total = std::strtoull(v.c_str(), nullptr, 10);
  std::string bytes;
  for (;;) {
    OSTREL_TRY(auto chunk, op->next_chunk());
    // An empty optional marks the end of the body, while a transfer error has already returned
    // through the macro above.
    if (!chunk) break;
    bytes += *chunk;
    if (progress) progress(chunk->size(), total);
  }
  auto sig = base64_decode(update.signature);
  if (!sig) return fail("Signature de la mise à jour illisible");
  // The manifest carries the signature file in Base64, so decoding gives its text. It is checked
  // against the complete body, which is why the bytes are collected in memory and returned only
  // afterwards.
  std::string sig_text(reinterpret_cast<const char*>(sig->data()), sig->size());
  if (auto ok = verify_minisign(key, bytes, sig_text); !ok) {
    log::error(kTarget, "[Updater] mise à jour {} refusée: {}", update.version, ok.error());
    return fail(ok.error());
  }
  log::info(kTarget, "[Updater] mise à jour {} téléchargée, signature vérifiée", update.version);
  return bytes;
}

Result<std::filesystem::path> Updater::install(const UpdateInfo& update, std::string_view bytes,
                                               const std::filesystem::path& folder) const {
  // The bytes come from download(), which has verified them; check again so
  // that nothing unverified is ever handed to the system.
  OSTREL_TRY(auto key, parse_configured_public_key(config_.pubkey));
  auto sig = base64_decode(update.signature);
  if (!sig) return fail("Signature de la mise à jour illisible");
  OSTREL_CHECK(verify_minisign(key, bytes, std::string_view(reinterpret_cast<const char*>(sig->data()), sig->size())));
  // The file name is the part after the last slash, cut at "?" or "#": "/files/pkg.deb?k=1" gives
  // "pkg.deb". Names that are empty, refer to a folder or hold a backslash are replaced by one
  // built from the version.
  std::string name = update.url.substr(update.url.find_last_of('/') + 1);
  name = name.substr(0, name.find_first_of("?#"));
  if (name.empty() || name == "." || name == ".." || name.find('\\') != std::string::npos)
    name = fmt::format("ostrel-{}.update", update.version);
  auto path = folder / name;
  OSTREL_CHECK(write_file_atomic(path, bytes, 0644));
  // The file is already written at this point and stays in the folder if the handler cannot be
  // started.
  if (auto r = platform::open_with_default_handler(path.string()); !r)
    return fail(fmt::format("Installation de la mise à jour impossible: {}", r.error()));
  log::info(kTarget, "[Updater] mise à jour {} confiée à l'installateur: {}", update.version, path.string());
  return path;
}

}  // namespace ostrel::shell
