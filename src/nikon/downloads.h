#pragma once
// What the live import and the photo buffer share of a download: the file
// written piece by piece, and the fetch of a live photo into its own folder
// up to "whole".
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>

#include "core/result.h"
#include "nikon/capture.h"
#include "nikon/state_files.h"

namespace ostrel::nikon {

// A file written piece by piece (0666 before the process mask).
class OutFile {
 public:
  static Result<OutFile> create(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return fail(os_error_text(std::error_code(errno, std::generic_category())));
    return OutFile(fd);
  }
  OutFile(OutFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  OutFile& operator=(OutFile&&) = delete;
  ~OutFile() { (void)close(); }
  std::expected<void, std::string> write(ByteView bytes);
  // A write the system held back may fail only at the close.
  std::expected<void, std::string> close();

 private:
  explicit OutFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Downloads the object of `note` into `own`'s file, "ingest:progress"
// events named `camera_filename` (the name the camera gives); once every
// byte is in, the photo is flushed and its note marked whole. Answers the
// bytes received.
transfer::Outcome<std::uint64_t> fetch_whole(LoopContext& cx, PtpipTransport& link, transfer::TxnCounter& txn,
                                             OwnPhotoFolder& own, DownloadNote& note,
                                             const std::string& camera_filename);

}  // namespace ostrel::nikon
