// Receiving originals from the office-server double over pinned HTTPS:
// whole, resumed with Range (206, 200, 416), cut short and resumed, checked
// against their BLAKE3 name, and moved into place.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "catalog/catalog_test_support.h"
#include "core/base64.h"
#include "core/hash.h"
#include "receiver/https_client.h"
#include "receiver/receiver_test_support.h"
#include "sync/media.h"

namespace ostrel::sync::testing {
namespace {

namespace fs = std::filesystem;
using receiver::testing::OfficeDouble;

// The fixture gives this one token to both the double and peer_, and the header checks expect
// "Bearer " followed by it.
const std::string kToken = "tok-sync-media-test";

// Repeatable test content: the same n and seed give the same bytes, and a shorter n gives a prefix
// of a longer one. The 32-bit multiplication wraps by design. The top byte of x is taken because
// the low bits of such a generator repeat quickly: the lowest byte cycles within 256 steps.
std::string pseudo_random_bytes(std::size_t n, std::uint32_t seed) {
  std::string out(n, '\0');
  std::uint32_t x = seed;
  for (auto& c : out) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

// A file that cannot be opened reads as an empty string, so comparing with non-empty expected
// bytes also catches a missing file.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Replaces whatever the file held. The stream is flushed and closed on return, so the code under
// test sees the full size, which matters where a resume offset comes from the file's length.
void write_all(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

class MediaReception : public ::testing::Test {
 protected:
  MediaReception()
      : office_(dir_.path() / "office"),
        client_(*receiver::build_pinned(office_.fingerprint("valid"))),
        peer_{client_, "https://" + office_.address(), kToken} {
    office_.control("/state", {{"token", kToken}});
    staging_ = *staging_dir(dir_.path() / "cache");
  }

  // Sets switches on the double through the same pinned client the tests use. The ASSERTs need a
  // void function and leave only this helper: the calling test records the failure but keeps
  // running.
  void switches(const nlohmann::json& body) {
    auto r = client_.post_json(peer_.base + "/_double/media", body.dump(), receiver::office_headers(kToken));
    ASSERT_TRUE(r) << receiver::describe(r.error());
    ASSERT_EQ(r->status, 200) << r->body;
  }
  // Stores bytes on the server under their own hash (or another name).
  std::string serve(std::string_view bytes, std::optional<std::string> name = std::nullopt) {
    // An explicit name lets a test plant bytes that do not match their hash: a corrupt original
    // for the download, or a partial or wrong copy for the upload to find.
    std::string h = name ? *name : blake3_hex(bytes);
    // Base64 because the body is JSON text, which cannot carry arbitrary bytes.
    switches({{"put", {{h, base64_encode(bytes)}}}});
    return h;
  }
  // One entry per GET of this original, in log order, with "" where no Range header was sent. The
  // path must match exactly, so requests for /media/<hash>/state are not counted. A result of {""}
  // therefore means exactly one request, for the whole file.
  std::vector<std::string> ranges_asked(std::string_view hash) {
    std::vector<std::string> out;
    for (const auto& r : office_.requests()) {
      if (r["method"] != "GET" || r["path"] != fmt::format("/media/{}", hash)) continue;
      const auto& h = r["headers"];
      out.push_back(h.contains("Range") ? h["Range"].get<std::string>() : "");
    }
    return out;
  }

  // Declaration order is construction order and must stay so: office_ lives in a folder of dir_,
  // client_ pins the fingerprint office_ reports, and peer_ needs both the client and the address.
  // Destruction runs backwards, so the folder outlasts the server using it.
  catalog::testing::TempDir dir_;
  OfficeDouble office_;
  receiver::HttpsClient client_;
  MediaPeer peer_;
  fs::path staging_;
};

TEST_F(MediaReception, WholeFileThenPlaced) {
  const std::string bytes = pseudo_random_bytes(10 << 20, 1);
  const std::string h = serve(bytes);
  auto staged = fetch_to_staging(peer_, h, staging_);
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(staged->bytes_received, bytes.size());
  EXPECT_EQ(staged->file, staging_ / (h + ".download"));
  EXPECT_EQ(ranges_asked(h), std::vector<std::string>{""});
  // Every request carries the office-server headers.
  for (const auto& r : office_.requests()) {
    EXPECT_EQ(r["headers"]["Authorization"], "Bearer " + kToken);
    EXPECT_EQ(r["headers"]["X-Client-Type"], "desktop-cabinet");
  }

  const fs::path raw = dir_.path() / "raw";
  fs::create_directories(raw);
  ASSERT_TRUE(place_verified(staged->file, raw / "IMG_0001.CR3"));
  // Placing moves the file instead of copying it; the staging folder must end up empty.
  EXPECT_FALSE(fs::exists(staged->file));
  EXPECT_EQ(*hash_file(raw / "IMG_0001.CR3"), h);
  EXPECT_EQ(read_all(raw / "IMG_0001.CR3"), bytes);
  EXPECT_TRUE(fs::is_empty(staging_));
}

TEST_F(MediaReception, StagingFileResumesWithRange) {
  const std::string bytes = pseudo_random_bytes(3 << 20, 2);
  const std::string h = serve(bytes);
  // held is the size of the staging file before the fetch. expected_received counts what this call
  // transferred, not the final size: with 3,145,728 bytes in all and 1,000,000 held, a 206 brings
  // 2,145,728, a 200 brings all 3,145,728 and a 416 brings 0.
  struct Case {
    std::size_t held;
    bool server_ignores_range;
    std::uint64_t expected_received;
    std::string expected_range;
  };
  const Case cases[] = {
      {1'000'000, false, bytes.size() - 1'000'000, "bytes=1000000-"},  // 206: appended
      {1'000'000, true, bytes.size(), "bytes=1000000-"},               // 200: rewritten from byte 0
      {bytes.size(), false, 0, fmt::format("bytes={}-", bytes.size())},  // 416: already whole
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} bytes held, Range ignored {}", c.held, c.server_ignores_range));
    // ranges_asked() reads the whole log, so each case starts with an empty one.
    office_.control("/log/clear");
    // Sent for every case, false included, because the second case turns the switch on and the
    // third needs it off again.
    switches({{"ignore_range", c.server_ignores_range}});
    // A staging file whose prefix is right when appended to; the 200 case
    // holds garbage that must be replaced.
    write_all(staging_ / (h + ".download"),
              c.server_ignores_range ? std::string(c.held, 'x') : bytes.substr(0, c.held));
    auto staged = fetch_to_staging(peer_, h, staging_);
    ASSERT_TRUE(staged) << staged.error();
    EXPECT_EQ(staged->bytes_received, c.expected_received);
    EXPECT_EQ(ranges_asked(h), std::vector<std::string>{c.expected_range});
    EXPECT_EQ(read_all(staged->file), bytes);
    fs::remove(staged->file);
  }
}

TEST_F(MediaReception, CutTransferKeepsItsBytesAndResumes) {
  const std::string bytes = pseudo_random_bytes(6 << 20, 3);
  const std::string h = serve(bytes);
  switches({{"cut_after", 2 << 20}});
  auto first = fetch_to_staging(peer_, h, staging_);
  ASSERT_FALSE(first);
  EXPECT_FALSE(first.error().empty());
  const fs::path file = staging_ / (h + ".download");
  ASSERT_TRUE(fs::exists(file));
  // Exactly the 2,097,152 bytes sent before the cut are kept under the final staging name; their
  // count is the next request's offset.
  EXPECT_EQ(fs::file_size(file), std::uintmax_t{2 << 20});
  EXPECT_FALSE(fs::exists(staging_ / (h + ".download.part")));

  // Cut again in the middle of the rest: the staging file grows each time.
  switches({{"cut_after", 1 << 20}});
  ASSERT_FALSE(fetch_to_staging(peer_, h, staging_));
  // The cut counts from the start of the resumed answer, not of the file: 2 MiB held plus 1 MiB
  // received gives 3 MiB.
  EXPECT_EQ(fs::file_size(file), std::uintmax_t{3 << 20});

  // No switch is cleared first, yet the remaining 3 MiB must arrive whole: each cut_after applies
  // to a single transfer.
  auto last = fetch_to_staging(peer_, h, staging_);
  ASSERT_TRUE(last) << last.error();
  EXPECT_EQ(last->bytes_received, bytes.size() - (3 << 20));
  EXPECT_EQ(ranges_asked(h), (std::vector<std::string>{"", "bytes=2097152-", "bytes=3145728-"}));
  EXPECT_EQ(read_all(file), bytes);
}

TEST_F(MediaReception, Failures) {
  const std::string good = pseudo_random_bytes(100'000, 4);
  // Bytes stored under a name they do not hash to.
  const std::string wrong_name = blake3_hex(std::string("autre chose"));
  serve(good, wrong_name);
  auto bad = fetch_to_staging(peer_, wrong_name, staging_);
  ASSERT_FALSE(bad);
  // The message gives the first 12 characters of the hash found, then of the hash asked for.
  EXPECT_EQ(bad.error(),
            fmt::format("intégrité invalide ({} ≠ {})", blake3_hex(good).substr(0, 12), wrong_name.substr(0, 12)));
  // A cut transfer keeps its bytes, but a mismatch must not: a later fetch would try to resume
  // from the wrong content.
  EXPECT_FALSE(fs::exists(staging_ / (wrong_name + ".download")));

  const std::string missing = blake3_hex(std::string("jamais envoyé"));
  auto absent = fetch_to_staging(peer_, missing, staging_);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error(), "HTTP 404 Not Found");
  EXPECT_FALSE(fs::exists(staging_ / (missing + ".download")));

  // The name goes into both a URL and a file name, so it is checked before either is built. The
  // cases are an empty name, two with path separators and one whose last character, g, is not a
  // hex digit. The unchanged request count shows that nothing reached the server.
  const auto before = office_.requests().size();
  for (std::string_view h : {"", "abc/../../x", "0123456789abcdeg", "../etc"}) {
    auto r = fetch_to_staging(peer_, h, staging_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "hash invalide");
  }
  EXPECT_EQ(office_.requests().size(), before);
  EXPECT_TRUE(fs::is_empty(staging_));
}

// Query strings of the PUTs for this original, in log order. The 7 is the length of "/media/", so
// the cut falls just before the question mark, leaving for example "?offset=0&total=1000000".
std::vector<std::string> puts_of(const OfficeDouble& office, std::string_view hash) {
  std::vector<std::string> out;
  for (const auto& r : office.requests())
    if (r["method"] == "PUT" && r["path"].get<std::string>().starts_with(fmt::format("/media/{}?", hash)))
      out.push_back(r["path"].get<std::string>().substr(7 + hash.size()));
  return out;
}

TEST_F(MediaReception, UploadInChunksResumesAtTheServersOffset) {
  const std::string bytes = pseudo_random_bytes(10 << 20, 5);
  const std::string h = blake3_hex(bytes);
  const fs::path file = dir_.path() / "IMG_0002.CR3";
  write_all(file, bytes);
  const std::string total = fmt::format("&total={}", bytes.size());

  auto sent = upload_one(peer_, h, file);
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_FALSE(sent->already_held);
  EXPECT_EQ(sent->bytes_sent, bytes.size());
  // Chunks are 4 MiB (4,194,304 bytes): 10,485,760 bytes go as two full chunks and a last one of
  // 2,097,152.
  EXPECT_EQ(puts_of(office_, h), (std::vector<std::string>{"?offset=0" + total, "?offset=4194304" + total,
                                                            "?offset=8388608" + total}));
  // The requests carry exactly the office-server headers and what HTTP
  // needs: no content type on the raw chunks, nothing of libcurl's own.
  std::size_t chunk_bytes = 0;
  for (const auto& r : office_.requests()) {
    // The complete set of names is compared, so one extra header fails the test just as a missing
    // one does.
    std::set<std::string> names;
    for (const auto& [name, value] : r["headers"].items()) names.insert(name);
    if (r["method"] == "PUT") {
      EXPECT_EQ(names, (std::set<std::string>{"Host", "Authorization", "X-Client-Type", "Content-Length"}))
          << r["headers"].dump();
      // The lengths must add up to the file size, which rules out chunks that overlap or leave a
      // gap at the end.
      chunk_bytes += std::stoul(r["headers"]["Content-Length"].get<std::string>());
    } else {
      EXPECT_EQ(names, (std::set<std::string>{"Host", "Authorization", "X-Client-Type"})) << r["headers"].dump();
    }
    EXPECT_EQ(r["headers"]["Authorization"], "Bearer " + kToken);
    EXPECT_EQ(r["headers"]["X-Client-Type"], "desktop-cabinet");
  }
  EXPECT_EQ(chunk_bytes, bytes.size());
  auto state = media_state(peer_, h);
  ASSERT_TRUE(state) << state.error();
  EXPECT_TRUE(state->complete);
  // For a complete copy partial_bytes is the full size, not zero.
  EXPECT_EQ(state->partial_bytes, bytes.size());

  // Held whole: nothing is sent.
  office_.control("/log/clear");
  auto again = upload_one(peer_, h, file);
  ASSERT_TRUE(again && again->already_held);
  EXPECT_TRUE(puts_of(office_, h).empty());

  // The server holds the first 5 MB: the upload goes on from there.
  const std::string other = pseudo_random_bytes(9'000'000, 6);
  const std::string h2 = blake3_hex(other);
  const fs::path file2 = dir_.path() / "IMG_0003.CR3";
  write_all(file2, other);
  serve(other.substr(0, 5'000'000), h2);
  auto resumed = upload_one(peer_, h2, file2);
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ(resumed->bytes_sent, 4'000'000u);
  // Chunks are counted from the server's offset, not aligned to multiples of 4 MiB: the 4,000,000
  // bytes left fit in one chunk, so there is a single PUT.
  EXPECT_EQ(puts_of(office_, h2), std::vector<std::string>{"?offset=5000000&total=9000000"});
  EXPECT_TRUE(media_state(peer_, h2)->complete);
}

TEST_F(MediaReception, UploadCountsOnlyACompleteServerCopy) {
  const std::string bytes = pseudo_random_bytes(1'000'000, 8);
  const std::string h = blake3_hex(bytes);
  const fs::path file = dir_.path() / "IMG_0004.CR3";
  write_all(file, bytes);
  // The server holds as many bytes (and more) that are not these.
  for (std::size_t held : {bytes.size(), bytes.size() + 10}) {
    SCOPED_TRACE(held);
    // The previous round's PUT would otherwise be counted again by puts_of().
    office_.control("/log/clear");
    // On the second round this replaces the complete copy the first round uploaded, and the next
    // assertion confirms that the server no longer counts it as complete.
    serve(std::string(held, 'z'), h);
    ASSERT_FALSE(media_state(peer_, h)->complete);
    auto sent = upload_one(peer_, h, file);
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(sent->bytes_sent, bytes.size());
    // Size alone proves nothing: with 1,000,000 or 1,000,010 foreign bytes held, the upload
    // restarts at 0 instead of skipping the file or resuming at its end.
    EXPECT_EQ(puts_of(office_, h), std::vector<std::string>{"?offset=0&total=1000000"});
    EXPECT_TRUE(media_state(peer_, h)->complete);
  }
}

TEST_F(MediaReception, UploadFailures) {
  const std::string bytes = pseudo_random_bytes(100'000, 9);
  const std::string h = blake3_hex(bytes);
  const fs::path file = dir_.path() / "IMG_0005.CR3";
  write_all(file, bytes);
  switches({{"refuse_writes", true}});
  auto refused = upload_one(peer_, h, file);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "HTTP 503 Service Unavailable");
  // Writes are accepted again, so that the failures below can only come from their own cause.
  switches({{"refuse_writes", false}});

  // Status 200 and valid JSON, but with partialBytes alone: the answer has to be rejected for its
  // content, and the error still quotes the status.
  office_.override_route(fmt::format("/media/{}/state", h), 200, R"({"partialBytes":3})");
  auto unreadable = upload_one(peer_, h, file);
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().starts_with("réponse inattendue du serveur : ")) << unreadable.error();
  EXPECT_TRUE(unreadable.error().ends_with(" (HTTP 200)")) << unreadable.error();
  // A null status withdraws the override.
  office_.control("/override", {{"path", fmt::format("/media/{}/state", h)}, {"status", nullptr}});

  auto missing = upload_one(peer_, h, dir_.path() / "absent.CR3");
  EXPECT_FALSE(missing);
  // Joined to /media/ unchecked, this name would lead to another route, /sync/push. Uploads refuse
  // it with the same error as downloads.
  auto bad_hash = upload_one(peer_, "../sync/push", file);
  ASSERT_FALSE(bad_hash);
  EXPECT_EQ(bad_hash.error(), "hash invalide");
}

TEST(MediaFiles, StagingFolderAndHash) {
  catalog::testing::TempDir dir;
  auto s = staging_dir(dir.path() / "cache" / "io.ostrel.desktop");
  ASSERT_TRUE(s) << s.error();
  // The missing parent folders are created too, and the function adds the last component itself.
  EXPECT_EQ(*s, dir.path() / "cache" / "io.ostrel.desktop" / "receiver-staging");
  EXPECT_TRUE(fs::is_directory(*s));
  // A file where the folder should be.
  write_all(dir.path() / "plein", "x");
  // "plein" is a regular file, so no folder can be created beneath it; this comes back as an error
  // value.
  auto blocked = staging_dir(dir.path() / "plein");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("dossier de transit : ")) << blocked.error();

  // Hashes read 1 MiB at a time agree with the one-shot hash, across sizes
  // around the read size.
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{1 << 20}, std::size_t{(1 << 20) + 1},
                        std::size_t{5'000'000}}) {
    // 1,048,576 bytes end exactly on a read boundary, 1,048,577 leave a second read of one byte,
    // and 0 gives no data at all, which must still produce the hash of empty input.
    const std::string bytes = pseudo_random_bytes(n, 7);
    write_all(dir.path() / "f", bytes);
    EXPECT_EQ(*hash_file(dir.path() / "f"), blake3_hex(bytes)) << n;
  }
  // A missing file is an error, distinct from the empty file above, which has a hash.
  EXPECT_FALSE(hash_file(dir.path() / "absent"));
}

}  // namespace
}  // namespace ostrel::sync::testing
