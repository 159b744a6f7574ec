// The per-file import pipeline: format check, EXIF summary, capture
// override, proxy and thumbnail, copy of the original and the two hashes.
#include <fmt/core.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include "catalog/catalog_config.h"
#include "catalog/crash_point.h"
#include "core/atomic_file.h"
#include "core/disk_full.h"
#include "core/hash.h"
#include "core/log.h"
#include "core/text.h"
#include "core/time.h"
#include "core/uuid.h"
#include "imaging/imaging.h"
#include "ingest/ingest.h"
#include "ingest/internal.h"

namespace ostrel::ingest {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "ostrel_lib::ingest::pipeline";

// Trace lines of the pipeline go to standard output, not to the log.
void trace(const std::string& line) {
  const std::string whole = line + '\n';  // one write: never split by another thread's line
  std::fwrite(whole.data(), 1, whole.size(), stdout);
  std::fflush(stdout);
}

template <class T>
std::string optional_text(const std::optional<T>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

std::string lower_ascii(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

IngestError io_error(std::string message) { return IngestError{IngestError::Kind::Io, std::move(message)}; }

// The error of a failed write of one of a photo's files: a full disk is
// told for the session folder and the photo.
IngestError write_error(std::string text, const fs::path& session_folder, std::string_view photo) {
  if (!is_disk_full_text(text)) return io_error(std::move(text));
  return IngestError{IngestError::Kind::DiskFull, disk_full_for(std::move(text), session_folder, photo)};
}
IngestError write_error(const std::error_code& ec, const fs::path& session_folder, std::string_view photo) {
  return write_error(write_failure_text(ec, session_folder, photo, ec.message()), session_folder, photo);
}

// Files written for one photo; removed unless the photo is handed over.
class WrittenFiles {
 public:
  ~WrittenFiles() {
    if (keep_) return;
    for (const auto& p : files_) {
      std::error_code ec;
      fs::remove(p, ec);
    }
  }
  void add(fs::path p) { files_.push_back(std::move(p)); }
  void keep() { keep_ = true; }

 private:
  std::vector<fs::path> files_;
  bool keep_ = false;
};

std::string path_text(const fs::path& p) { return utf8_lossy(p.native()); }

IngestError copy_mismatch(std::string_view photo, std::string_view why) {
  return io_error(fmt::format("la copie de « {} » ne correspond pas à l'original ({})", photo, why));
}

}  // namespace

std::string IngestError::text() const {
  switch (kind) {
    case Kind::Io: return "Erreur I/O: " + message;
    case Kind::Image: return "Erreur image: " + message;
    case Kind::InvalidFormat: return "Format invalide: " + message;
    case Kind::DiskFull: return message;
  }
  return message;
}

std::optional<std::string_view> mime_type_for(std::string_view ext) {
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "png") return "image/png";
  if (ext == "gif") return "image/gif";
  if (ext == "webp") return "image/webp";
  if (ext == "heic" || ext == "heif" || ext == "hif") return "image/heic";
  if (ext == "tif" || ext == "tiff") return "image/tiff";
  if (ext == "bmp") return "image/bmp";
  if (std::find(imaging::kRawExtensions.begin(), imaging::kRawExtensions.end(), ext) != imaging::kRawExtensions.end())
    return "image/x-raw";
  return std::nullopt;
}

namespace {

// The bands in which a file with cores to spare decodes its JPEG source:
// such an import may run beside two others (the hot folder imports three
// at a time), so a quarter of the processors each, at most three (past
// three, each band saves less than it costs).
unsigned spare_decode_bands() {
  static const unsigned bands = std::clamp(std::thread::hardware_concurrency() / 4, 1u, 3u);
  return bands;
}

IngestError invalid(std::string text) { return IngestError{IngestError::Kind::InvalidFormat, std::move(text)}; }

// The checks of check_importable_file, with the kind of each failure.
std::expected<std::string, IngestError> importable(const fs::path& path) {
  auto ext = extension_of(path);
  if (!ext || utf8_lossy(*ext) != *ext) return std::unexpected(invalid("Pas d'extension"));
  auto lowered = lower_ascii(*ext);
  auto mime = mime_type_for(lowered);
  if (!mime) return std::unexpected(invalid("Extension non supportée: " + lowered));
  const std::string name = "« " + utf8_lossy(path.filename().native()) + " »";
  std::uint8_t head[32];
  std::size_t n = 0;
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    n = std::fread(head, 1, sizeof head, f);
    std::fclose(f);
  } else {
    return std::unexpected(io_error(std::system_category().message(errno) + fmt::format(" (os error {})", errno)));
  }
  if (n == 0) return std::unexpected(invalid(name + " est vide"));
  const auto named = imaging::format_of_extension(lowered);
  if (named && *named != imaging::Format::Raw) {
    const auto found = imaging::sniff_format(std::span<const std::uint8_t>(head, n));
    if (found != named) {
      std::string content = found ? fmt::format("son contenu est du {}", imaging::format_name(*found))
                                  : std::string("son contenu n'est pas une image");
      return std::unexpected(
          invalid(fmt::format("{} n'est pas une image {} ({})", name, imaging::format_name(*named), content)));
    }
    auto size = imaging::read_header_size(path);
    if (!size) return std::unexpected(IngestError{IngestError::Kind::Image, name + " : " + size.error()});
    if (auto fits = imaging::check_pixel_limit(size->first, size->second); !fits)
      return std::unexpected(IngestError{IngestError::Kind::Image, fits.error()});
  }
  return std::string(*mime);
}

}  // namespace

Status check_importable_file(const fs::path& path) {
  auto ok = importable(path);
  if (!ok) return fail(ok.error().text());
  return {};
}

IngestOutcome<std::string> calculate_blake3(const fs::path& path) {
  auto h = blake3_file_hex(path);
  if (!h) return std::unexpected(io_error(h.error()));
  return *h;
}

IngestOutcome<std::string> calculate_sha256(const fs::path& path) {
  auto h = sha256_file_hex(path);
  if (!h) return std::unexpected(io_error(h.error()));
  return *h;
}

void remove_result_files(IngestResult& r) {
  std::error_code ec;
  if (!r.staged.empty()) {
    for (const auto& [from, to] : r.staged) fs::remove(fs::path(from), ec);
    r.staged.clear();
    return;
  }
  for (const auto* p : {&r.proxy_path, &r.thumb_path, &r.raw_path}) {
    if (p->empty()) continue;
    fs::remove(fs::path(*p), ec);
  }
}

Status place_result_files(IngestResult& r) {
  std::error_code ec;
  for (std::size_t i = 0; i < r.staged.size(); ++i) {
    fs::rename(fs::path(r.staged[i].first), fs::path(r.staged[i].second), ec);
    if (ec) {
      const fs::path to(r.staged[i].second);
      std::string text = write_failure_text(ec, to.parent_path(), r.original_filename,
                                            fmt::format("Mise en place de {} impossible: {}", to.string(), ec.message()));
      for (std::size_t j = 0; j < i; ++j) fs::remove(fs::path(r.staged[j].second), ec);
      for (std::size_t j = i; j < r.staged.size(); ++j) fs::remove(fs::path(r.staged[j].first), ec);
      r.staged.clear();
      return fail(text);
    }
  }
  // The moves reach the disk before the row commits: a power cut after the
  // commit must not leave the row naming files still under their staged
  // names, which the next opening would remove as leftovers.
  std::vector<fs::path> folders;
  for (const auto& [from, to] : r.staged) {
    fs::path folder = fs::path(to).parent_path();
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(std::move(folder));
  }
  for (const auto& folder : folders) {
    if (auto flushed = flush_to_disk(folder); !flushed) {
      for (const auto& [from, to] : r.staged) fs::remove(fs::path(to), ec);
      r.staged.clear();
      return fail(disk_full_for(flushed.error(), folder, r.original_filename));
    }
  }
  r.staged.clear();
  return {};
}

IngestPipeline::IngestPipeline(IngestConfig config, fs::path working_folder)
    : config_(config), working_folder_(std::move(working_folder)) {
  std::error_code ec;
  fs::create_directories(working_folder_, ec);
}

IngestPipeline& IngestPipeline::with_capture_settings(settings::CaptureSettings s) {
  capture_settings = std::move(s);
  return *this;
}

IngestOutcome<IngestResult> IngestPipeline::process_file(const fs::path& source, std::string_view session_id,
                                                         const fs::path& session_folder,
                                                         const std::vector<std::string>& existing_hashes,
                                                         bool spare_cores) const {
  auto started = std::chrono::steady_clock::now();
  IngestResult r;
  r.id = uuid_v4();
  r.session_id = std::string(session_id);
  std::optional<std::string> file_name;
  if (source.has_filename() && utf8_lossy(source.filename().native()) == source.filename().native())
    file_name = source.filename().native();
  trace("[Pipeline] 📸 Début traitement: " + optional_text(file_name));

  // 1. Format: the extension, the content it announces and the size its
  // header gives, before any pixel is decoded.
  trace("[Pipeline] 1️⃣ Validation format...");
  auto mime = importable(source);
  if (!mime) return std::unexpected(mime.error());
  auto ext = extension_of(source);
  r.mime_type = std::move(*mime);
  trace(fmt::format("[Pipeline] ✅ Format validé: {}", r.mime_type));

  // 2. File facts.
  trace("[Pipeline] 2️⃣ Lecture métadonnées...");
  std::error_code ec;
  auto source_size = fs::file_size(source, ec);
  if (ec) return std::unexpected(io_error(ec.message()));
  r.original_filename = file_name.value_or("unknown");
  trace(fmt::format("[Pipeline] ✅ Métadonnées lues: {} bytes", source_size));

  // 3. EXIF summary and the capture override.
  trace("[Pipeline] 3️⃣ Extraction EXIF...");
  auto exif = imaging::extract_exif_data(source);
  std::int32_t exif_orientation = exif ? exif->orientation : 1;
  r.orientation = exif_orientation;
  if (capture_settings && acquisition_method) {
    std::optional<std::uint32_t> w, h;
    if (auto dims = imaging::get_image_dimensions(source)) {
      w = dims->first;
      h = dims->second;
    }
    auto turned = settings::apply_orientation_override(static_cast<std::uint32_t>(std::max(exif_orientation, 0)),
                                                       *capture_settings, *acquisition_method, w, h);
    r.orientation = static_cast<std::int32_t>(turned);
    if (r.orientation != exif_orientation)
      log::info(kTarget,
                "[Pipeline] Orientation forcée par les réglages de capture : {} → {} (méthode={}, dims={}x{}) : {}",
                exif_orientation, r.orientation, *acquisition_method, optional_text(w), optional_text(h),
                r.original_filename);
  }
  if (exif) {
    r.exif_json = imaging::exif_to_json(*exif);
    if (exif->date_time_original) r.captured_at_exif = format_rfc3339(*exif->date_time_original, SecondsFormat::Auto, false);
  }
  trace(fmt::format("[Pipeline] ✅ EXIF: Fichier: {} | Orientation: {} | Make: {} | Model: {}", r.original_filename,
                    r.orientation, optional_text(exif ? exif->make : std::nullopt),
                    optional_text(exif ? exif->model : std::nullopt)));

  // 4. Folders.
  trace("[Pipeline] 4️⃣ Création dossiers...");
  fs::path raw_dir = session_folder / "raw";
  fs::path proxy_dir = session_folder / "proxy";
  fs::path thumbs_dir = session_folder / "thumbs";
  fs::path staging = session_folder / std::string(catalog::kStagingFolderName);
  for (const auto& d : {raw_dir, proxy_dir, thumbs_dir, staging}) {
    fs::create_directories(d, ec);
    if (ec) return std::unexpected(write_error(ec, session_folder, r.original_filename));
  }
  trace("[Pipeline] ✅ Dossiers créés");

  // Nothing written below outlives a failure.
  WrittenFiles written;

  fs::path proxy = staging / (r.id + ".proxy.jpg");
  fs::path thumb = staging / (r.id + ".thumb.jpg");
  fs::path copy = staging / (r.id + ".raw." + *ext);
  for (const auto& p : {proxy, thumb, copy}) written.add(p);
  using Step = std::optional<IngestError>;
  // The copy of the original (its extension as written) and its hash need
  // only the source: with cores to spare they are made while it decodes.
  auto copy_step = [&]() -> Step {
    // The original's bytes reach the disk before its row commits: the
    // caller may delete the source once the import answers (the hot folder
    // does), and this copy is then the only one.
    auto copied = copy_file_whole(source, copy);
    if (!copied) return write_error(copied.error(), session_folder, r.original_filename);
    trace(fmt::format("[Pipeline] ✅ Fichier copié: {}", r.id + "." + *ext));
    // The copy is the source's, byte for byte, or the photo is not taken:
    // its size, then its hash against the source's.
    std::error_code cec;
    const auto copy_size = fs::file_size(copy, cec);
    if (cec || copy_size != source_size)
      return copy_mismatch(r.original_filename, fmt::format("{} octet(s) sur {}", cec ? 0 : copy_size, source_size));
    auto raw_hash = calculate_blake3(copy);
    if (!raw_hash) return raw_hash.error();
    auto source_hash = calculate_blake3(source);
    if (!source_hash) return source_hash.error();
    if (*source_hash != *raw_hash) return copy_mismatch(r.original_filename, "contenu différent");
    r.raw_content_hash = *raw_hash;
    r.byte_size = copy_size;
    return std::nullopt;
  };
  std::future<Step> copy_done;  // joined before `written` cleans up
  if (spare_cores) copy_done = std::async(std::launch::async, copy_step);

  // 5. The proxy's pixels, from the source, upright, and their JPEG.
  trace("[Pipeline] 5️⃣ Génération proxy...");
  auto made = imaging::proxy_image(source, config_.proxy_max_size, config_.proxy_quality, r.orientation, nullptr,
                                   imaging::SourceReading::Whole, spare_cores ? spare_decode_bands() : 1);
  if (!made) {
    trace("[Pipeline] ❌ Erreur génération proxy: " + made.error());
    return std::unexpected(IngestError{IngestError::Kind::Image, made.error()});
  }
  const imaging::Image* pixels = &made->pixels;
  r.width = pixels->width;
  r.height = pixels->height;

  // 6. The proxy file and its hash, and the thumbnail (from the same
  // pixels): side by side with each other and with the copy when the import
  // has cores to spare (fewer files than workers), else in turn.
  auto proxy_step = [&]() -> Step {
    if (auto saved = write_file_atomic(proxy, made->jpeg); !saved)
      return write_error(saved.error(), session_folder, r.original_filename);
    trace(fmt::format("[Pipeline] ✅ Proxy généré: {}", r.id + ".jpg"));
    catalog::crash_point("import.proxy_written");
    r.sha256_proxy = sha256_hex(made->jpeg);
    return std::nullopt;
  };
  auto thumb_step = [&]() -> Step {
    auto jpeg = imaging::thumbnail_jpeg(*pixels, config_.thumbnail_size, config_.thumbnail_quality);
    if (!jpeg) return IngestError{IngestError::Kind::Image, jpeg.error()};
    if (auto saved = write_file_atomic(thumb, jpeg->bytes); !saved)
      return write_error(saved.error(), session_folder, r.original_filename);
    trace("[Pipeline] ✅ Thumbnail généré");
    return std::nullopt;
  };
  Step failed;
  if (spare_cores) {
    auto thumb_done = std::async(std::launch::async, thumb_step);
    Step proxy_failed = proxy_step();
    Step thumb_failed = thumb_done.get();
    Step copy_failed = copy_done.get();
    failed = proxy_failed ? proxy_failed : thumb_failed ? thumb_failed : copy_failed;
  } else {
    failed = proxy_step();
    if (!failed) failed = thumb_step();
    if (!failed) failed = copy_step();
  }
  if (failed) {
    trace("[Pipeline] ❌ Erreur: " + failed->text());
    return std::unexpected(*failed);
  }
  r.proxy_path = path_text(proxy_dir / (r.id + ".jpg"));
  r.thumb_path = path_text(thumbs_dir / (r.id + ".jpg"));
  r.raw_path = path_text(raw_dir / (r.id + "." + *ext));
  r.staged = {{path_text(proxy), r.proxy_path}, {path_text(thumb), r.thumb_path}, {path_text(copy), r.raw_path}};
  trace(fmt::format("[Pipeline] ✅ Dimensions: {}x{}", r.width, r.height));
  trace(fmt::format("[Pipeline] ✅ Hash proxy={}… raw={}…", r.sha256_proxy.substr(0, 16),
                    r.raw_content_hash.substr(0, 16)));

  // 8. Duplicate check against the session's hashes.
  if (auto it = std::find(existing_hashes.begin(), existing_hashes.end(), r.raw_content_hash);
      it != existing_hashes.end()) {
    r.is_duplicate = true;
    r.duplicate_of = *it;
    log::info(kTarget, "[Pipeline] Doublon détecté (raw {}) : {}", r.raw_content_hash.substr(0, 16),
              r.original_filename);
  }

  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  trace(fmt::format("[Pipeline] 🎉 Traitement terminé en {}ms", elapsed.count()));

  // 9. Size of the original as the EXIF gives it (HEIF: the stored size).
  if (exif) {
    r.original_width = exif->image_width;
    r.original_height = exif->image_height;
  }
  if ((!r.original_width || !r.original_height) && imaging::heif_decode::is_heif(source)) {
    if (auto hd = imaging::heif_decode::heif_dimensions(source)) {
      r.original_width = hd->first;
      r.original_height = hd->second;
    }
  }
  trace(fmt::format("[Pipeline] 📐 Dimensions originales (EXIF): {}x{}", optional_text(r.original_width),
                    optional_text(r.original_height)));

  written.keep();
  return r;
}

}  // namespace ostrel::ingest
