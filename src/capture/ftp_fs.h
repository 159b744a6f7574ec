#pragma once
// The plain file-system back end of the FTP server: files and folders under
// one root folder, reached by virtual paths. Every path is walked from the
// root one component at a time without following symbolic links, so no
// operation leaves the root through "..", an absolute path or a link, and a
// store never writes through a link.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "capture/ftp_command.h"

namespace ostrel::capture {

// A failed operation: the system error number and its text.
struct FsError {
  int code = 0;
  std::string text;
};

template <class T>
using FsResult = std::expected<T, FsError>;
using FsStatus = std::expected<void, FsError>;

// An open file; closed when dropped.
class FsFile {
 public:
  FsFile() = default;
  explicit FsFile(int fd) : fd_(fd) {}
  FsFile(FsFile&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FsFile& operator=(FsFile&& o) noexcept;
  ~FsFile();
  int fd() const { return fd_; }
  // Writes all bytes.
  FsStatus write_all(const char* data, std::size_t size);
  // Reads up to `size` bytes; 0 at the end.
  FsResult<std::size_t> read_some(char* data, std::size_t size);
  // Starts carrying `length` bytes from `offset` to the disk without
  // waiting for them, so that the flush at the end has little left to do.
  void start_writeback(std::uint64_t offset, std::uint64_t length) const;
  // Carries the file's bytes to the disk, then closes it; both checked.
  FsStatus flush_and_close();
  // Copies the whole file (open for reading) into a new file at `to`
  // (refused when it exists), carried to the disk; nothing is left of a
  // copy cut short.
  FsStatus copy_to_new(const std::filesystem::path& to) const;

 private:
  int fd_ = -1;
};

struct FsEntry {
  std::string name;  // raw bytes
  bool is_dir = false;
  bool is_link = false;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;  // seconds since the epoch
  unsigned mode = 0;
};

class ConfinedFs {
 public:
  // `hidden`: names in the root folder the client never sees nor reaches
  // (the server's own notes, the tethered camera's photos).
  explicit ConfinedFs(std::filesystem::path root, std::vector<std::string> hidden = {});
  const std::filesystem::path& root() const { return root_; }

  // The entry itself (a link is described, not followed).
  FsResult<FsEntry> stat(const ftp::VirtualPath& path) const;
  // Fails unless the path is a folder reached without links.
  FsStatus check_dir(const ftp::VirtualPath& path) const;
  // Opens a regular file for reading and writing at `offset` (0: a new
  // file takes the name; otherwise the file must exist and be at least that
  // long, and what lies past the offset is cut). `append` writes at the
  // current end. A store never writes into a file that another name holds
  // as well (a photo waiting under a name of its own): from offset 0 the
  // name gets a new file, and a file continued further on is first copied
  // into a new one, up to the offset.
  FsResult<FsFile> open_write(const ftp::VirtualPath& path, std::uint64_t offset, bool append) const;
  // Opens a regular file for reading from `offset`.
  FsResult<FsFile> open_read(const ftp::VirtualPath& path, std::uint64_t offset) const;
  // The entries of a folder, or the one entry of a file path.
  FsResult<std::vector<FsEntry>> list(const ftp::VirtualPath& path) const;
  FsStatus remove_file(const ftp::VirtualPath& path) const;
  FsStatus make_dir(const ftp::VirtualPath& path) const;
  FsStatus remove_dir(const ftp::VirtualPath& path) const;
  // Renames a file or folder; a link cannot be renamed.
  FsStatus rename(const ftp::VirtualPath& from, const ftp::VirtualPath& to) const;

 private:
  bool hidden(const ftp::VirtualPath& path) const;
  bool hidden_name(std::string_view name) const;
  std::filesystem::path root_;
  std::vector<std::string> hidden_;
};

}  // namespace ostrel::capture
