// Update signatures (keys and signatures made by the minisign tool), the
// updater against a loopback update host, and the HTTP fetch it uses.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/atomic_file.h"
#include "core/base64.h"
#include "core/json.h"
#include "core/uuid.h"
#include "loopback_http.h"
#include "shell/http_fetch.h"
#include "shell/minisign.h"
#include "shell/updater.h"

namespace ostrel::shell {
namespace {

namespace fs = std::filesystem;
using testing::LoopbackHttp;

// Tests minisign verification, the updater and the HTTP fetch, with real keys and real local
// traffic instead of mocks. The fixture makes a new key pair for each test and signs payloads by
// running the minisign program, which must be on the PATH. The updater test then serves those
// signatures from a loopback host and follows an update from check to download to install. The
// last two tests need no keys, so they stand outside the fixture: one parses manifest text, the
// other drives fetches against its own loopback host.
class Signing : public ::testing::Test {
 protected:
  fs::path dir = fs::temp_directory_path() / ("ostrel-sign-" + uuid_v4());
  std::string pubkey_file_text;

  void SetUp() override {
    fs::create_directories(dir);
    // -W makes a key pair without a password, so neither this command nor the later signing stops
    // at a prompt.
    run(fmt::format("minisign -G -W -p '{0}/pub.key' -s '{0}/sec.key' >/dev/null", dir.string()));
    pubkey_file_text = read_file(dir / "pub.key").value();
  }
  void TearDown() override { fs::remove_all(dir); }
  // ASSERT_EQ needs a function returning void, and a failure leaves only this function: the caller
  // carries on.
  static void run(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

  // The signature file's text for `data` (legacy: plain Ed25519).
  std::string sign(const std::string& data, bool legacy = false, const std::string& key = "sec.key") {
    auto file = dir / ("payload-" + uuid_v4());
    EXPECT_TRUE(write_file_atomic(file, data));
    // The -t text becomes the trusted comment, which the global signature covers. With no output
    // name given, minisign writes next to the payload, adding ".minisig".
    run(fmt::format("minisign -S {} -s '{}/{}' -t 'ostrel 0.16.0' -m '{}' >/dev/null", legacy ? "-l" : "",
                    dir.string(), key, file.string()));
    return read_file(file.string() + ".minisig").value();
  }
  // The configured key is the base64 of the whole public key file, comment line included, not of
  // the key line alone.
  std::string configured_key() const { return base64_encode(pubkey_file_text); }
};

TEST_F(Signing, MinisignSignaturesVerifyAndTamperingIsRefused) {
  auto key = parse_configured_public_key(configured_key());
  ASSERT_TRUE(key) << key.error();
  const std::string payload = "update package bytes\n";
  for (bool legacy : {false, true}) {
    std::string sig = sign(payload, legacy);
    EXPECT_TRUE(verify_minisign(*key, payload, sig)) << (legacy ? "legacy" : "prehashed");
    EXPECT_EQ(verify_minisign(*key, payload + "x", sig).error(),
              "La signature de la mise à jour ne correspond pas à son contenu");
    // A changed trusted comment breaks the global signature.
    std::string forged = sig;
    // 13 is the length of "ostrel 0.16.0"; the replacement is just as long, so only the comment's
    // text changes and the payload signature stays intact.
    forged.replace(forged.find("ostrel 0.16.0"), 13, "ostrel 9.99.9");
    EXPECT_EQ(verify_minisign(*key, payload, forged).error(),
              "La signature du commentaire de confiance de la mise à jour ne correspond pas");
  }
  // Another key pair's signature is refused by its key id.
  run(fmt::format("minisign -G -W -p '{0}/other.pub' -s '{0}/other.key' >/dev/null", dir.string()));
  // The payload is the same as before, so the key is the only thing that can cause the refusal.
  EXPECT_EQ(verify_minisign(*key, payload, sign(payload, false, "other.key")).error(),
            "La mise à jour est signée par une autre clé que celle de l'application");
  EXPECT_FALSE(verify_minisign(*key, payload, "garbage"));
  EXPECT_EQ(parse_configured_public_key("").error(), "Clé publique de mise à jour non configurée");
  // "AAAA" is valid base64 but decodes to three bytes, far too short for a minisign public key.
  EXPECT_FALSE(parse_configured_public_key(base64_encode("untrusted comment: x\nAAAA\n")));
}

TEST_F(Signing, UpdaterChecksDownloadsAndRefusesABadSignature) {
  const std::string package = "the new version";
  const std::string good_sig = base64_encode(sign(package));
  const std::string bad_sig = base64_encode(sign("something else"));
  // The handler captures this and the version by reference, so assigning to them changes the next
  // manifest served.
  std::string served_sig = good_sig;
  std::string version = "0.16.0";
  // The handler needs the host's own URL, but the host is still being constructed when the lambda
  // is made; the pointer is set before the first request.
  LoopbackHttp* self = nullptr;
  LoopbackHttp host([&](const LoopbackHttp::Request& r) -> LoopbackHttp::Reply {
    if (r.path == "/updates/latest.json") {
      Json manifest{{"version", version},
                    {"notes", "Corrections"},
                    {"pub_date", "2025-01-02T03:04:05Z"},
                    {"platforms", {{update_target(), {{"url", self->url("/files/ostrel.deb")}, {"signature", served_sig}}}}}};
      return {200, {{"Content-Type", "application/json"}}, manifest.dump()};
    }
    if (r.path == "/files/ostrel.deb") return {200, {}, package};
    return {404, {}, "absent"};
  });
  self = &host;
  UpdaterConfig cfg{{host.url("/updates/latest.json")}, configured_key()};
  Updater updater(cfg, "0.15.1");

  // The result has two layers: the outer one says whether the check worked, the inner one whether
  // there is an update.
  auto found = updater.check();
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->version, "0.16.0");
  EXPECT_EQ((*found)->body, "Corrections");
  std::size_t progressed = 0;
  // The callback gets the size of each piece, not a running total, so the sum must equal the
  // package's 15 bytes.
  auto bytes = updater.download(**found, {}, [&](std::size_t n, std::size_t) { progressed += n; });
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(*bytes, package);
  EXPECT_EQ(progressed, package.size());

  // A payload whose signature does not verify is refused, and install
  // refuses unverified bytes too.
  served_sig = bad_sig;
  // The signature travels in the manifest, so a new check is needed to pick up the bad one. The
  // check itself still succeeds; the refusal comes at download.
  auto tampered = updater.check();
  ASSERT_TRUE(tampered && *tampered);
  auto refused = updater.download(**tampered);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "La signature de la mise à jour ne correspond pas à son contenu");
  // The bytes are the genuine package, but the update carries the signature of other content, so
  // install has to verify for itself.
  auto not_installed = updater.install(**tampered, package, dir / "updates");
  EXPECT_FALSE(not_installed);
  EXPECT_FALSE(fs::exists(dir / "updates" / "ostrel.deb"));

  // Without a configured key nothing is accepted.
  Updater keyless(UpdaterConfig{{host.url("/updates/latest.json")}, ""}, "0.15.1");
  // With the good signature back, the missing key is the only reason left for a refusal.
  served_sig = good_sig;
  auto keyless_update = keyless.check();
  ASSERT_TRUE(keyless_update && *keyless_update);
  EXPECT_EQ(keyless.download(**keyless_update).error(), "Clé publique de mise à jour non configurée");

  // Not newer: no update.
  version = "0.15.1";
  // The served version now equals the running one: the check succeeds and holds no update.
  auto none = updater.check();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(UpdateManifest, Forms) {
  // The flat form has the url and signature at the top level, without a platforms object; the
  // leading "v" is dropped from the version.
  auto flat = parse_update_manifest(R"({"version":"v1.0.0","url":"https://h/u","signature":"c2ln"})", "0.15.1",
                                    "linux-x86_64");
  ASSERT_TRUE(flat && *flat);
  EXPECT_EQ((*flat)->version, "1.0.0");
  auto other_platform = parse_update_manifest(
      R"({"version":"1.0.0","platforms":{"darwin-x86_64":{"url":"u","signature":"s"}}})", "0.15.1", "linux-x86_64");
  // A manifest that lacks this platform is an error, not an empty "no update" result.
  EXPECT_EQ(other_platform.error(), "the platform `linux-x86_64` was not found on the response `platforms` object");
  EXPECT_FALSE(parse_update_manifest("{", "0.15.1", "linux-x86_64"));
  EXPECT_FALSE(parse_update_manifest(R"({"version":"next"})", "0.15.1", "linux-x86_64"));
}

TEST(HttpFetch, HeadBodyAndScope) {
  LoopbackHttp host([](const LoopbackHttp::Request& r) -> LoopbackHttp::Reply {
    if (r.path == "/echo") return {201, {{"X-Method", r.method}}, r.body};
    if (r.path == "/redirect") return {302, {{"Location", "/echo"}}, ""};
    return {404, {}, "absent"};
  });
  FetchRequest post;
  post.method = "POST";
  post.url = host.url("/echo");
  // Too large for a single TCP segment, so the echo also checks that a body arriving in pieces is
  // put back together in full.
  post.body = std::string(200000, 'z');
  post.headers = {{"Content-Type", "text/plain"}};
  auto op = FetchOperation::start(post);
  auto head = op->head();
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(head->status, 201);
  bool method_header = false;
  for (const auto& [k, v] : head->headers)
    if (k == "X-Method" && v == "POST") method_header = true;
  EXPECT_TRUE(method_header);
  EXPECT_EQ(op->read_all().value(), std::string(200000, 'z'));

  FetchRequest redirected;
  redirected.url = host.url("/redirect");
  auto r2 = FetchOperation::start(redirected);
  // Redirects are followed by default, and the head reports the final address, with the relative
  // Location resolved against the host.
  EXPECT_EQ(r2->head().value().url, host.url("/echo"));
  redirected.max_redirections = 0;
  // With no redirections allowed, the 302 comes back as an ordinary response rather than as an
  // error.
  EXPECT_EQ(FetchOperation::start(redirected)->head().value().status, 302);

  FetchRequest refused;
  // The test counts on nothing listening on port 1 of the loopback address; the timeout bounds the
  // wait.
  refused.url = "http://127.0.0.1:1/";
  refused.connect_timeout = std::chrono::milliseconds(2000);
  auto failed = FetchOperation::start(refused)->head();
  ASSERT_FALSE(failed);
  // Only the start of the message is compared, since the rest may depend on the cause reported.
  EXPECT_NE(failed.error().find("Échec de la requête HTTP http://127.0.0.1:1/"), std::string::npos);

  std::vector<std::string> scope = {"http://*", "https://*", "http://*:*", "https://*:*"};
  EXPECT_TRUE(url_in_scope("http://camera.local:8080/ccapi", scope));
  // The scheme matches whatever its case; the two refusals below have schemes that no pattern
  // lists.
  EXPECT_TRUE(url_in_scope("HTTPS://api.example/x", scope));
  EXPECT_FALSE(url_in_scope("file:///etc/passwd", scope));
  EXPECT_FALSE(url_in_scope("ftp://host/", scope));
}

}  // namespace
}  // namespace ostrel::shell
