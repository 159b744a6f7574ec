/*
 * Runs the decoder binary as a child process and turns its output files into values a test can
 * compare. The run keeps stdout, stderr and the way the child ended apart in one result. The blob
 * reader loads the whole file, then checks its 16-byte header and exact length before handing out
 * pixels. The DNG builder gives tests a small uniform input to write out and decode.
 */
#include "raw_decoder/test_support.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace raw_decoder_test {

RunResult run_decoder(const std::vector<std::string>& args, std::optional<mode_t> umask_value) {
  int out_pipe[2], err_pipe[2];
  if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> all{RAW_DECODER_BIN};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of `all`, so `all` must not change before execv.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // Set in the child only, so the test process keeps its own mask.
    if (umask_value) ::umask(*umask_value);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // With the parent's write ends closed, end of file arrives once the child's side closes.
  RunResult result;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  // Both pipes are drained together; reading one to its end first could leave the child blocked on
  // the other, full one.
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // poll skips negative descriptors, so the other pipe goes on alone.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // 127 also stands for a failed execv.
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::optional<Blob> read_blob(const std::filesystem::path& path) {
  const auto bytes = read_file(path);
  if (bytes.size() < 16) {
    ADD_FAILURE() << path << ": " << bytes.size() << " bytes, shorter than the header";
    return std::nullopt;
  }
  // Little-endian: bytes 40 01 00 00 (hex) give 320.
  const auto u32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at]) | (static_cast<std::uint32_t>(bytes[at + 1]) << 8) |
           (static_cast<std::uint32_t>(bytes[at + 2]) << 16) | (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
  };
  // These checks record a failure but let parsing go on; only the length checks return nothing.
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "ORWB");
  EXPECT_EQ(bytes[4], 1);
  EXPECT_EQ(bytes[5], 3);
  EXPECT_EQ(bytes[6], 0);
  EXPECT_EQ(bytes[7], 0);
  Blob blob;
  blob.width = u32(8);
  blob.height = u32(12);
  // 64x48 gives 16 + 9216 = 9232 bytes. The cast widens the product before it can wrap at 32 bits.
  const std::size_t expected = 16 + static_cast<std::size_t>(blob.width) * blob.height * 3;
  if (bytes.size() != expected) {
    ADD_FAILURE() << path << ": " << bytes.size() << " bytes, expected " << expected;
    return std::nullopt;
  }
  blob.rgb.assign(bytes.begin() + 16, bytes.end());
  return blob;
}

dng_fixture::DngFile colour_dng(double r, double g, double b) {
  dng_fixture::DngFile dng;
  dng.width = 64;
  dng.height = 48;
  dng.black = 512;
  dng.white = 16383;
  dng.as_shot_neutral = std::array<double, 3>{0.5, 1.0, 0.7};
  dng.color_matrix1 = dng_fixture::srgb_camera_matrix();
  dng_fixture::fill_uniform(dng, r, g, b);
  return dng;
}

}  // namespace raw_decoder_test
