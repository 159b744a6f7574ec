// The live download path of the Nikon drain, timed: NIKON_AdvancedTransfer
// for the next object, GetObjectInfo, then GetPartialObject in pieces of at
// most 1 MiB into a file of the upload folder (the steps a live photo goes
// through before the import), for every photo the camera simulator has
// queued. Prints the time, the throughput and the resident memory above
// idle. run_bench.sh compares it with a plain TCP copy through socat.
//
//   bench_nikon_download CAMERA_PY PHOTO COUNT OUT_DIR
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "nikon/transfer.h"
#include "nikon/transport.h"

// Runs a camera simulator as a child process, learns its port from the first line it prints,
// connects over PTP/IP and downloads photos until no further object is offered. Each photo goes to
// a file that is removed before the next one. Start-up and connection come before the clock
// starts, and the idle memory reading is taken between the two. The environment declared here is
// handed on to the child.
extern char** environ;

using namespace ostrel::nikon;
namespace fs = std::filesystem;

namespace {

// Returns the number after the first line that starts with key, or -1 if there is none. The key
// includes its colon: for "VmRSS:    5120 kB", stol skips the blanks, reads 5120 and stops before
// the unit.
long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s CAMERA_PY PHOTO COUNT OUT_DIR\n", argv[0]);
    return 2;
  }
  std::string camera = argv[1], photo = argv[2];
  int count = std::stoi(argv[3]);
  fs::path out = argv[4];
  fs::create_directories(out);

  // The simulator with COUNT photos queued, 1 MiB per Data packet.
  std::string config = "{\"data_chunk\": 1048576, \"objects\": [";
  // Handles start at 1001: a COUNT of 2 queues 1001 and 1002, named DSC_1001.JPG and DSC_1002.JPG,
  // both served from the same PHOTO file.
  for (int i = 1; i <= count; ++i)
    config += (i > 1 ? ", " : "") + std::string("{\"handle\": ") + std::to_string(1000 + i) +
              ", \"name\": \"DCIM/100NIKON/DSC_" + std::to_string(1000 + i) + ".JPG\", \"file\": \"" + photo + "\"}";
  config += "]}";
  fs::path cfg = out / "camera.json";
  std::ofstream(cfg) << config;
  int pipefd[2];
  if (::pipe(pipefd) != 0) return 1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output becomes the pipe, which is how its READY line reaches this
  // process.
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
  std::string py = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  std::string cfg_text = cfg.string();
  // posix_spawnp takes a null-terminated array of mutable char pointers, so the strings behind it
  // must outlive the call.
  char* args[] = {py.data(), camera.data(), cfg_text.data(), nullptr};
  pid_t pid = -1;
  if (::posix_spawnp(&pid, args[0], &actions, nullptr, args, environ) != 0) return 1;
  ::close(pipefd[1]);
  // The parent's write end is closed by now, so a simulator that exits without a line gives end of
  // file instead of a read that waits for ever.
  std::string line;
  char c;
  while (::read(pipefd[0], &c, 1) == 1 && c != '\n') line += c;
  unsigned port = 0, cport = 0;
  if (std::sscanf(line.c_str(), "READY %u %u", &port, &cport) != 2) {
    std::fprintf(stderr, "simulator: %s\n", line.c_str());
    return 1;
  }

  Guid guid{};
  guid[0] = 1;
  auto link = PtpipTransport::connect(SocketAddr{"127.0.0.1", static_cast<std::uint16_t>(port)}, guid, "bench");
  if (!link) {
    std::fprintf(stderr, "connect: %s\n", link.error().text().c_str());
    return 1;
  }
  (void)link->device_info_handshake_with_payload(1);
  (void)link->op_no_data({{1}, 1, 2, 0x1002});
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Read with the link open and no photo fetched yet, so the memory figure leaves out the
  // program's own base.
  long idle = status_kib("VmRSS:");
  long hwm_before = status_kib("VmHWM:");

  auto t0 = std::chrono::steady_clock::now();
  transfer::TxnCounter txn{1000};
  // Empty on the first pass; afterwards the layout found by one call is handed to the next.
  std::optional<transfer::TransferLayout> layout;
  std::uint32_t ack = 0x2001;
  std::uint64_t bytes = 0;
  int photos = 0;
  for (;;) {
    auto next = transfer::advance_or_probe(layout, *link, txn, ack);
    if (!next) {
      std::fprintf(stderr, "advanced transfer: %s\n", next.error().text().c_str());
      return 1;
    }
    layout = next->layout;
    // Any answer other than an object ends the loop; the count is checked against COUNT at the
    // end.
    if (next->payload.kind != transfer::AdvancedTransferPayload::Kind::Object) break;
    auto info = transfer::get_object_info(*link, txn.take(), next->payload.handle);
    if (!info) return 1;
    fs::path target = out / info->filename;
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    // Pieces go straight to the file through the callback, and a short write is reported as a
    // failure.
    auto done = transfer::download_full(
        *link, txn, next->payload.handle, info->compressed_size,
        [fd](ByteView b) -> std::expected<void, std::string> {
          if (::write(fd, b.data(), b.size()) != static_cast<ssize_t>(b.size())) return std::unexpected("write");
          return {};
        },
        nullptr);
    ::close(fd);
    if (!done) {
      std::fprintf(stderr, "download: %s\n", done.error().text().c_str());
      return 1;
    }
    bytes += done->received;
    ++photos;
    // Keeps disk use to one photo at a time; the removal is inside the measured time.
    fs::remove(target);
    ack = 0x2001;
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // VmHWM is the highest resident size so far and does not fall back, so one reading after the
  // loop catches a peak inside it. With 9,000 KiB idle and a peak of 12,000, the line prints
  // 3,000.
  long hwm = status_kib("VmHWM:");
  std::printf("photos %d bytes %llu seconds %.3f MiB/s %.1f idle_rss_kib %ld peak_above_idle_kib %ld\n", photos,
              static_cast<unsigned long long>(bytes), secs, bytes / 1048576.0 / secs, idle,
              std::max(hwm, hwm_before) - idle);
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  return photos == count ? 0 : 1;
}
