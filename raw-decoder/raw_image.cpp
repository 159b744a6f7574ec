/*
 * Gets raw pixels out of LibRaw, either from a copy of the file in memory or by path. In the
 * memory route the bytes are mapped first, a stream is laid over them, and LibRaw opens and
 * unpacks from that stream, so bytes and stream must stay in place while it works. Its error
 * callbacks gather notes in the image object, and these are added to the message of whichever step
 * fails.
 */
#include "raw-decoder/raw_image.h"

#include <fcntl.h>
#include <libraw/libraw.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace raw_decoder {
namespace {

constexpr const char* kShortHeader = " (the data ends before its header is complete)";

// LibRaw's memory stream counts a partly read last element as read, so a
// file cut by a byte or so decodes without complaint; count whole elements.
class WholeElementStream : public LibRaw_buffer_datastream {
 public:
  using LibRaw_buffer_datastream::LibRaw_buffer_datastream;
  // The distance the stream moved gives the bytes really read. If 199 bytes are left and 100
  // elements of 2 bytes are asked for, the result is 99. A size of 0 is passed through, as it
  // cannot be divided by.
  int read(void* ptr, size_t size, size_t count) override {
    const INT64 before = tell();
    const int n = LibRaw_buffer_datastream::read(ptr, size, count);
    if (size == 0 || n <= 0) return n;
    const auto bytes = static_cast<std::size_t>(tell() - before);
    return static_cast<int>(bytes / size);
  }
};

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

ByteBuffer::ByteBuffer(std::size_t capacity) {
  // mmap refuses a length of 0.
  if (capacity == 0) capacity = 1;
  void* p = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // A failed mapping leaves the buffer null, which callers find out through operator bool; nothing
  // is thrown.
  if (p == MAP_FAILED) return;
#ifdef MADV_HUGEPAGE
  // Only a hint to the system, so its result is ignored.
  if (capacity >= (std::size_t{2} << 20)) ::madvise(p, capacity, MADV_HUGEPAGE);
#endif
  data_ = static_cast<std::uint8_t*>(p);
  capacity_ = capacity;
}

ByteBuffer::~ByteBuffer() {
  if (data_ != nullptr) ::munmap(data_, capacity_);
}

// Emptying the source leaves the mapping with one owner, so it is unmapped once.
ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), capacity_(std::exchange(other.capacity_, 0)) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) ::munmap(data_, capacity_);
    data_ = std::exchange(other.data_, nullptr);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

// The callbacks get this object's address, so it has to stay where it is; the deleted copy
// operations ensure that.
RawImage::RawImage() : raw_(std::make_unique<LibRaw>(LIBRAW_OPTIONS_NONE)) {
  // LibRaw prints these on standard error by default; keep them for the report.
  raw_->set_dataerror_handler(&RawImage::on_data_error, this);
  raw_->set_memerror_handler(&RawImage::on_memory_error, this);
}

// Defined here because the header only declares LibRaw, and unique_ptr needs the complete type to
// delete it.
RawImage::~RawImage() = default;

void RawImage::on_data_error(void* self, const char* /*file*/, int offset) {
  auto* image = static_cast<RawImage*>(self);
  std::string note = offset < 0 ? "unexpected end of file" : "corrupt data at offset " + std::to_string(offset);
  // A damaged file can raise the same error many times; a note already present is not added again.
  if (image->notes_.find(note) == std::string::npos) {
    if (!image->notes_.empty()) image->notes_ += "; ";
    image->notes_ += note;
  }
}

void RawImage::on_memory_error(void* self, const char* /*file*/, const char* where) {
  auto* image = static_cast<RawImage*>(self);
  if (!image->notes_.empty()) image->notes_ += "; ";
  image->notes_ += std::string("out of memory in ") + (where != nullptr ? where : "LibRaw");
}

std::string RawImage::diagnostic(int code) const {
  std::string text = libraw_strerror(code);
  if (!notes_.empty()) text += " (" + notes_ + ")";
  return text;
}

std::expected<void, Failure> RawImage::load_file_bytes(const std::string& path) {
  const auto read_failure = [&](int err) {
    return std::unexpected(Failure{"read RAW file " + path, os_error_text(err)});
  };
  Fd in{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return read_failure(errno);
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) return read_failure(errno);

  // A regular file is read in one allocation of its size (one byte more to
  // see the end); anything else, such as a pipe, grows as it is read.
  std::size_t capacity = S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) + 1 : std::size_t{1} << 20;
  ByteBuffer data(capacity);
  if (!data) return read_failure(ENOMEM);
  std::size_t used = 0;
  for (;;) {
    // Reached by pipes and by a file that grew after fstat. A 3 MiB pipe goes from 1 to 2 to 4
    // MiB. For a file of unchanged size the spare byte leaves room for the read that returns 0, so
    // nothing is copied.
    if (used == capacity) {
      const std::size_t bigger = capacity * 2;
      ByteBuffer grown(bigger);
      if (!grown) return read_failure(ENOMEM);
      std::memcpy(grown.data(), data.data(), used);
      data = std::move(grown);
      capacity = bigger;
    }
    const ssize_t n = ::read(in.fd, data.data() + used, capacity - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return read_failure(errno);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  // Moving hands over the mapping without changing its address. The stream is built afterwards
  // because it points into the member's memory.
  file_ = std::move(data);
  file_size_ = used;

  stream_ = std::make_unique<WholeElementStream>(file_.data(), file_size_);
  int rc = stream_->valid() ? raw_->open_datastream(stream_.get()) : LIBRAW_IO_ERROR;
  if (rc != LIBRAW_SUCCESS) {
    std::string text = diagnostic(rc);
    if (rc == LIBRAW_IO_ERROR && notes_.empty()) text += kShortHeader;
    return std::unexpected(Failure{"find a RAW decoder for the data: " + text, {}});
  }
  rc = raw_->unpack();
  if (rc != LIBRAW_SUCCESS) return std::unexpected(Failure{"decode the raw image: " + diagnostic(rc), {}});
  return {};
}

std::expected<void, Failure> RawImage::load_by_path(const std::string& path) {
  int rc = raw_->open_file(path.c_str());
  if (rc != LIBRAW_SUCCESS) {
    std::string text = diagnostic(rc);
    // LibRaw says "Input/output error" both for a file it cannot open and
    // for one that ends inside its header; say which.
    if (rc == LIBRAW_IO_ERROR) {
      // Opening the file once more serves only to learn the system's reason, which LibRaw's code
      // does not carry.
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        text += ": " + os_error_text(errno);
      } else {
        ::close(fd);
        if (notes_.empty()) text += kShortHeader;
      }
    }
    return std::unexpected(Failure{"decode the RAW file: " + text, {}});
  }
  rc = raw_->unpack();
  if (rc != LIBRAW_SUCCESS) return std::unexpected(Failure{"decode the RAW file: " + diagnostic(rc), {}});
  return {};
}

void RawImage::release() {
  // The order follows the dependencies: LibRaw lets go of the stream, then the stream goes, then
  // the bytes it reads.
  raw_->recycle();
  stream_.reset();
  file_ = ByteBuffer();
  file_size_ = 0;
}

}  // namespace raw_decoder
