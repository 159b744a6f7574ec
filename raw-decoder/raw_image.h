// One raw image decoded by LibRaw, with the diagnostics its callbacks report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "raw-decoder/failure.h"

class LibRaw;
class LibRaw_abstract_datastream;

namespace raw_decoder {

// Memory for a whole file, mapped from the system in one piece (with huge
// pages where the system offers them: a 50 MB file then costs tens of page
// faults, not thousands).
class ByteBuffer {
 public:
  ByteBuffer() = default;
  explicit ByteBuffer(std::size_t capacity);
  ~ByteBuffer();
  ByteBuffer(ByteBuffer&& other) noexcept;
  ByteBuffer& operator=(ByteBuffer&& other) noexcept;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;

  std::uint8_t* data() const { return data_; }
  std::size_t capacity() const { return capacity_; }
  explicit operator bool() const { return data_ != nullptr; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t capacity_ = 0;
};

class RawImage {
 public:
  RawImage();
  ~RawImage();
  RawImage(const RawImage&) = delete;
  RawImage& operator=(const RawImage&) = delete;

  // Reads the whole file into memory, finds a decoder for its bytes and
  // decodes image 0 fully (`dimensions`, `decode`).
  std::expected<void, Failure> load_file_bytes(const std::string& path);

  // Decodes image 0 of the file by its path in one call (`exif`).
  std::expected<void, Failure> load_by_path(const std::string& path);

  LibRaw& lib() { return *raw_; }

  // The file's bytes (empty after load_by_path).
  const std::uint8_t* bytes() const { return file_.data(); }
  std::size_t size() const { return file_size_; }

  // LibRaw's text for a return code, with what its callbacks reported.
  std::string diagnostic(int code) const;

  // Frees the pixel data and the file's bytes.
  void release();

 private:
  static void on_data_error(void* self, const char* file, int offset);
  static void on_memory_error(void* self, const char* file, const char* where);

  // Declared before raw_, which reads them until it is destroyed.
  ByteBuffer file_;
  std::size_t file_size_ = 0;
  std::unique_ptr<LibRaw_abstract_datastream> stream_;
  std::string notes_;
  std::unique_ptr<LibRaw> raw_;
};

}  // namespace raw_decoder
