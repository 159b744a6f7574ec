#pragma once
// Is a received file whole? A structural check of JPEG, ISO base media
// (HEIF, HEIC, AVIF, CR3) and TIFF-based files (TIFF, DNG, camera RAW): it
// reads markers, box headers and directory tables, never pixels. Other
// types are accepted unread. Blocking: run it on the blocking pool.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/result.h"

namespace ostrel::capture {

// Success, or the French reason why the file is incomplete.
Status check_complete(const std::filesystem::path& path);

enum class ByteOrder { Little, Big };

// The parts below work on a file descriptor open for reading; `length` is
// the file length when the check started. Exposed for the tests.
Status check_tiff(int fd, std::uint64_t length);
Status check_bmff(int fd, std::uint64_t length);
Status check_jpeg(int fd, std::uint64_t length);
// The values of one TIFF directory entry (SHORT, LONG or IFD), widened.
Result<std::vector<std::uint64_t>> read_values(int fd, ByteOrder order, std::uint16_t type, std::uint32_t count,
                                               const unsigned char value_field[4], std::uint64_t length);
// Fills `size` bytes at `offset`; a short read gives the end-of-file text.
Status read_at(int fd, std::uint64_t offset, void* buffer, std::size_t size);

}  // namespace ostrel::capture
