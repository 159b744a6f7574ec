// Collecting the sources of an import: local files, folder walks and camera
// URLs, which are downloaded with libcurl under a retry policy.
#include <curl/curl.h>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>
#include <thread>

#include "core/atomic_file.h"
#include "core/log.h"
#include "core/text.h"
#include "core/uuid.h"
#include "ingest/ingest.h"
#include "ingest/internal.h"

namespace ostrel::ingest {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "ostrel_lib::ingest::commands";

// Changes A to Z only, whatever the locale: "JPG" becomes "jpg", while the bytes of an accented
// UTF-8 letter pass through untouched.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

// For display only: "notes.XYZ" is recorded with the label ".xyz", and "README" with the fixed
// text for no extension. A path without a last component is shown whole.
void record_skipped(const fs::path& path, std::vector<SkippedFile>& skipped) {
  SkippedFile s;
  s.name = path.has_filename() ? utf8_lossy(path.filename().native()) : utf8_lossy(path.native());
  auto ext = extension_of(path);
  s.label = ext ? "." + lower_ascii(utf8_lossy(*ext)) : std::string("(sans extension)");
  skipped.push_back(std::move(s));
}

void take_file(const fs::path& path, Collection& out) {
  if (has_import_extension(path))
    out.files.push_back(path);
  else
    record_skipped(path, out.skipped);
}

// Walks one level and calls itself for sub-folders when recursive is set. A folder that cannot be
// opened adds nothing and raises no error, and whatever was gathered before a failure stays in
// out.
void collect_files(const fs::path& folder, bool recursive, Collection& out) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    // A separate error code, so that one unreadable entry is passed over without ending the walk
    // through ec.
    std::error_code sec;
    auto st = it->status(sec);  // links followed, as a plain path test would
    if (sec) continue;
    if (fs::is_directory(st)) {
      if (recursive) collect_files(it->path(), recursive, out);
    } else if (fs::is_regular_file(st)) {
      take_file(it->path(), out);
    }
  }
}

// ---- the download client ------------------------------------------------------

void init_curl_once() {
  // libcurl's global set-up must come before the first handle and run once, even when several
  // threads start downloads together. A failure is logged and not tried again.
  static std::once_flag once;
  std::call_once(once, [] {
    if (auto rc = curl_global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
      log::warn(kTarget, "[Download] Client avec délais indisponible ({}), client par défaut", curl_easy_strerror(rc));
  });
}

// The time-out gets its own wording; otherwise the detail libcurl wrote into errbuf is preferred,
// and its general text for the code serves when the buffer is empty.
std::string describe_download_error(CURLcode rc, const char* errbuf) {
  if (rc == CURLE_OPERATION_TIMEDOUT) return "délai dépassé, l'appareil ne répond plus";
  return errbuf && *errbuf ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
}

// Called by libcurl for each piece of the body. Returning any number other than the bytes received
// would make libcurl abort the transfer.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

struct HttpAnswer {
  long status = 0;
  std::string body;
};

// GET with the client's time-outs: 10 s to connect, 60 s at most without
// any data. No overall limit: large RAW files over Wi-Fi take their time.
std::expected<HttpAnswer, DownloadError> http_get(const std::string& url) {
  init_curl_once();
  CURL* curl = curl_easy_init();
  if (!curl) return std::unexpected(DownloadError{DownloadError::Kind::Network, 0, "client HTTP indisponible"});
  // Starts zeroed so that describe_download_error can tell "nothing written" from a message. It
  // must outlive the handle, which keeps a pointer to it.
  char errbuf[CURL_ERROR_SIZE] = {};
  HttpAnswer answer;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Set for redirects too, so an answer cannot send the transfer on to another scheme such as file
  // or ftp.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
  // Together these two end a transfer that stays below 1 byte per second for 60 seconds. A 50 MB
  // file at 100 KB/s takes some 500 seconds and still completes.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
  // Keeps libcurl from using signals for its time-outs, which would disturb a program with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  CURLcode rc = curl_easy_perform(curl);
  // Read before the cleanup frees the handle. It stays 0 when no status line came, which is how
  // the code below tells a failed connection from a body that broke off.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) {
    // A failure after the status line arrived is a failure to read the body.
    if (answer.status >= 200 && answer.status < 300)
      return std::unexpected(DownloadError{DownloadError::Kind::Network, 0,
                                           "Erreur lecture données: " + describe_download_error(rc, errbuf)});
    return std::unexpected(DownloadError{DownloadError::Kind::Network, 0, describe_download_error(rc, errbuf)});
  }
  // Any HTTP status arrives here as a success, 404 and 503 included; the caller sorts them.
  return answer;
}

std::string file_name_of_url(const std::string& url) {
  auto slash = url.rfind('/');
  std::string name = slash == std::string::npos ? url : url.substr(slash + 1);
  if (auto q = name.find('?'); q != std::string::npos) name.resize(q);
  return name;
}

}  // namespace

// Returned without its dot and in its original case: "a.tar.GZ" gives "GZ". A leading dot alone
// makes no extension, so ".hidden" has none, and neither has "name." with nothing after the dot.
std::optional<std::string> extension_of(const fs::path& path) {
  if (!path.has_filename()) return std::nullopt;
  const std::string name = path.filename().native();
  if (name == "." || name == "..") return std::nullopt;
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
  return name.substr(dot + 1);
}

// The name is lowered before the search, so the entries of kImportExtensions have to be lower case
// to match.
bool has_import_extension(const fs::path& path) {
  auto ext = extension_of(path);
  if (!ext) return false;
  auto lowered = lower_ascii(*ext);
  return std::find(kImportExtensions.begin(), kImportExtensions.end(), lowered) != kImportExtensions.end();
}

std::string DownloadError::text() const {
  switch (kind) {
    case Kind::Busy: return "Appareil occupé, réessayez plus tard";
    case Kind::NotFound: return "Image absente du boîtier (effacée, ou pas encore écrite sur la carte)";
    case Kind::HttpStatus: return fmt::format("HTTP {}: {}", status, message);
    case Kind::Network: return fmt::format("Erreur réseau: {}", message);
  }
  return message;
}

// One attempt without any retry. The answer's status becomes an error kind, and the retry loop
// decides on that kind alone, so 404 and 503 must keep kinds of their own.
std::expected<fs::path, DownloadError> download_file_from_url(const std::string& url, const fs::path& working) {
  auto started = std::chrono::steady_clock::now();
  std::string name = file_name_of_url(url);
  // A folder per attempt lets two URLs that end in the same file name be downloaded side by side
  // without one replacing the other.
  fs::path folder = working / uuid_v4().substr(0, 8);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec)
    return std::unexpected(DownloadError{DownloadError::Kind::Network, 0, "Erreur création dossier temp: " + ec.message()});
  // The sub-folder belongs to this attempt alone: a failed attempt leaves
  // nothing behind.
  auto failed = [&](DownloadError e) -> std::expected<fs::path, DownloadError> {
    std::error_code rec;
    fs::remove_all(folder, rec);
    return std::unexpected(std::move(e));
  };
  fs::path target = folder / name;

  auto answer = http_get(url);
  if (!answer) return failed(answer.error());
  if (answer->status == 404) return failed(DownloadError{DownloadError::Kind::NotFound, 0, {}});
  if (answer->status == 503) return failed(DownloadError{DownloadError::Kind::Busy, 0, {}});
  if (answer->status < 200 || answer->status > 299)
    return failed(DownloadError{DownloadError::Kind::HttpStatus, static_cast<std::uint16_t>(answer->status),
                                "impossible de télécharger"});

  // These names would point at a folder instead of a file in it. The test follows the status
  // checks, so an HTTP error is reported ahead of a bad name.
  if (name.empty() || name == "." || name == "..")
    return failed(DownloadError{DownloadError::Kind::Network, 0,
                                "Erreur création fichier temp: " + std::make_error_code(std::errc::is_a_directory).message()});
  // The body is complete in memory by now, so a broken transfer leaves no partial photo. Mode 0600
  // limits the file to its owner.
  if (auto w = write_file_atomic(target, answer->body, 0600); !w)
    return failed(DownloadError{DownloadError::Kind::Network, 0, "Erreur écriture fichier: " + w.error()});

  // Bytes per millisecond equal kilobytes per second: 5,000,000 bytes in 2,000 ms log as 2500
  // Ko/s. The floor of 1 ms avoids dividing by zero on a very fast download.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  log::info(kTarget, "[Download] ✓ {} téléchargé : {} octets en {} ms ({} Ko/s)", name, answer->body.size(), ms,
            answer->body.size() / static_cast<std::size_t>(std::max<long long>(ms, 1)));
  return target;
}

// Busy and absent answers have separate budgets, so at most 1 + busy_retries + absent_retries
// attempts are made. Other errors end the loop at once, and the last error is returned with its
// kind intact. The calling thread sleeps between attempts.
std::expected<fs::path, DownloadError> download_file_from_url_with_retry(const std::string& url,
                                                                         const fs::path& working,
                                                                         const RetryPolicy& policy) {
  int busy = 0;
  int absent = 0;
  auto delay = policy.busy_delay;
  for (;;) {
    auto got = download_file_from_url(url, working);
    if (got) {
      if (busy + absent > 0) log::info(kTarget, "[Download] ✓ Succès après {} retry(s)", busy + absent);
      return got;
    }
    if (got.error().kind == DownloadError::Kind::Busy && busy < policy.busy_retries) {
      ++busy;
      log::warn(kTarget, "[Download] ⏳ Appareil occupé, retry {}/{} dans {}ms...", busy, policy.busy_retries,
                delay.count());
      std::this_thread::sleep_for(delay);
      // Doubles up to the cap: a busy_delay of 500 ms with a maximum of 3000 ms waits 500, 1000,
      // 2000, then 3000 each time. The first wait is not capped, and the 404 wait below stays
      // constant.
      delay = std::min(delay * 2, policy.busy_delay_max);
      continue;
    }
    if (got.error().kind == DownloadError::Kind::NotFound && absent < policy.absent_retries) {
      ++absent;
      log::warn(kTarget, "[Download] ⏳ Image pas (encore) sur le boîtier (404), essai {}/{} dans {}ms...", absent,
                policy.absent_retries, policy.absent_delay.count());
      std::this_thread::sleep_for(policy.absent_delay);
      continue;
    }
    return got;
  }
}

// Goes through the sources in order, and a source that fails does not stop the rest. Download
// failures are told through events, while a local path that cannot be examined is passed over
// silently.
Collection collect_sources(const std::vector<std::string>& paths, bool recursive, const fs::path& working,
                           const RetryPolicy& policy, const EventEmitter& emit) {
  Collection out;
  for (const auto& source : paths) {
    if (source.starts_with("http://") || source.starts_with("https://")) {
      auto got = download_file_from_url_with_retry(source, working, policy);
      if (got) {
        // Judged by the name taken from the URL, not by the content. An accepted download goes
        // into both lists, so downloads marks which entries of files were fetched.
        if (has_import_extension(*got)) {
          out.files.push_back(*got);
          out.downloads.push_back(*got);
        } else {
          record_skipped(*got, out.skipped);
        }
      } else if (got.error().kind == DownloadError::Kind::Busy) {
        log::warn(kTarget, "[Import] ⚠️ Téléchargement abandonné après max retries (appareil occupé): {}", source);
        OrderedJson payload;
        payload["message"] = "Appareil occupé, réessayez plus tard";
        payload["url"] = source;
        emit_event(emit, "ingest:busy", payload);
      } else {
        auto text = got.error().text();
        log::error(kTarget, "[Import] ❌ Erreur téléchargement {}: {}", source, text);
        emit_event(emit, "ingest:error", to_json(ErrorPayload{uuid_v4(), source, text}));
      }
      continue;
    }
    fs::path path(source);
    std::error_code ec;
    // Follows links, so a link to a folder is walked like the folder itself. A missing path
    // matches neither test below and is left out.
    auto st = fs::status(path, ec);
    if (ec) continue;
    if (fs::is_directory(st))
      collect_files(path, recursive, out);
    else if (fs::is_regular_file(st))
      take_file(path, out);
  }
  return out;
}

}  // namespace ostrel::ingest
