// libFuzzer target: the completeness check of received files (JPEG, with
// the walk of its structure when something follows its last end marker;
// ISO base media; TIFF family) on arbitrary bytes held in a memory file,
// checking what must always hold: every check ends with an answer, the
// same one twice, and a JPEG judged whole stays whole with fill bytes
// after it. Built and run by fuzz_ftp_integrity.sh; not part of the test run.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "capture/ftp_integrity.h"

namespace {

using namespace ostrel::capture;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "property broken: %s\n", what);
    std::abort();
  }
}

// The bytes in a memory file; -1 when it cannot be made.
int memory_file(const std::uint8_t* data, std::size_t size) {
  int fd = ::memfd_create("received", MFD_CLOEXEC);
  if (fd < 0) return -1;
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    done += static_cast<std::size_t>(n);
  }
  return fd;
}

std::string outcome(const ostrel::Status& s) { return s ? std::string("ok") : s.error(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the check.
  const unsigned kind = data[0] % 3;
  const std::uint8_t* body = data + 1;
  const std::size_t length = size - 1;
  int fd = memory_file(body, length);
  if (fd < 0) return 0;
  auto run = [&](int f, std::uint64_t n) {
    return kind == 0 ? check_jpeg(f, n) : kind == 1 ? check_bmff(f, n) : check_tiff(f, n);
  };
  const std::string first = outcome(run(fd, length));
  check(first == outcome(run(fd, length)), "the same answer twice");
  if (kind == 0 && first == "ok") {
    // Fill bytes after a whole JPEG leave it whole.
    const std::uint8_t fill[] = {0x00, 0xFF, 0x00, 0xFF};
    if (::pwrite(fd, fill, sizeof fill, static_cast<off_t>(length)) == static_cast<ssize_t>(sizeof fill))
      check(check_jpeg(fd, length + sizeof fill).has_value(), "fill after a whole JPEG");
  }
  ::close(fd);
  return 0;
}
