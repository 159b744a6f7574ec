// Fingerprints, the pinned and certificate-accepting clients against the
// office-server double, answer reading and error texts.
#include <gtest/gtest.h>

#include <chrono>

#include "catalog/catalog_test_support.h"
#include "core/atomic_file.h"
#include "core/hash.h"
#include "receiver/https_client.h"
#include "receiver/peer_process.h"
#include "receiver/read_json.h"
#include "receiver/receiver_test_support.h"
#include "receiver/records.h"

namespace ostrel::receiver {
namespace {

using catalog::testing::LogCapture;
using catalog::testing::TempDir;
using testing::OfficeDouble;

// Puts a carriage return before each line feed, so "a\nb" becomes "a\r\nb"; a text that already
// has CRLF would get a second one.
std::string crlf(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Drops the BEGIN and END lines and keeps the base64 lines, each closed by a line feed even if the
// last one had none.
std::string body_only(std::string_view pem) {
  std::string out;
  std::size_t start = 0;
  while (start < pem.size()) {
    auto end = pem.find('\n', start);
    // Without a final line feed `end` is npos; the length is then huge and substr cuts it to what
    // is left, after which the loop stops.
    auto line = pem.substr(start, end - start);
    if (!line.starts_with("-----")) out.append(line).append("\n");
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

// `dir` is declared before `office` because the server's folder lies inside it: members are built
// in this order and destroyed in reverse, so the folder outlives the server that uses it.
class DoubleTest : public ::testing::Test {
 protected:
  TempDir dir;
  OfficeDouble office{dir / "office"};
};

// Four spellings of one certificate must give one fingerprint: plain PEM, CRLF line ends, bare
// base64, and bare base64 with blanks around it. The expected value comes from the double, not
// from the function under test.
TEST_F(DoubleTest, FingerprintOfPemForms) {
  const std::string pem = office.pem("valid");
  const std::string expected = office.fingerprint("valid");  // computed by the double from the DER
  EXPECT_EQ(fingerprint_of_pem(pem).value(), expected);
  EXPECT_EQ(fingerprint_of_pem(crlf(pem)).value(), expected);
  EXPECT_EQ(fingerprint_of_pem(body_only(pem)).value(), expected);
  EXPECT_EQ(fingerprint_of_pem("  " + body_only(pem) + "\n\n").value(), expected);
  // The markers are right but '*' is outside the base64 alphabet, so decoding is what has to fail.
  // Only the start of the message is fixed; the rest may vary.
  auto bad = fingerprint_of_pem("-----BEGIN CERTIFICATE-----\nnot*base64\n-----END CERTIFICATE-----\n");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("certificat illisible : ")) << bad.error();
}

// Digits are upper-cased and split in groups of four: 64 digits give 16 groups. A short last group
// is kept as it is, and an empty text stays empty.
TEST(Fingerprint, HumanForm) {
  const std::string fp = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  EXPECT_EQ(human_fingerprint(fp),
            "0123 4567 89AB CDEF 0123 4567 89AB CDEF 0123 4567 89AB CDEF 0123 4567 89AB CDEF");
  EXPECT_EQ(human_fingerprint(""), "");
  EXPECT_EQ(human_fingerprint("abcdef"), "ABCD EF");
  EXPECT_EQ(debug_text(Attendu{Attendu::Empreinte{"ab"}}), "Empreinte(ab)");
  EXPECT_EQ(debug_text(Attendu{Attendu::Code{[](std::string_view) { return true; }}}), "Code(…)");
}

// The check happens when the client is built, so a damaged stored value gives the re-pairing
// message and never a connection error.
TEST(PinnedClient, BadStoredFingerprintsAreRefusedBeforeConnecting) {
  const std::string fp(64, 'a');
  // One digit short, one too many, 64 characters with a colon among them, empty, and 64 characters
  // that are not hexadecimal. The third and fifth have the right length, so a length check alone
  // would let them through.
  for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), fp.substr(0, 62) + ":a", std::string(),
                                 std::string(64, 'g')}) {
    auto c = build_pinned(bad);
    ASSERT_FALSE(c) << bad;
    EXPECT_EQ(c.error(), "Empreinte du serveur invalide — appairage à refaire.");
  }
  // Upper case and surrounding blanks are tolerated; what is left must be 64 hexadecimal digits.
  EXPECT_TRUE(build_pinned(" " + std::string(64, 'A') + "\n"));
}

// The pin replaces the usual checks: an expired certificate or one for another name passes as long
// as its fingerprint is the expected one.
TEST_F(DoubleTest, PinnedClientAcceptsThePinnedCertificateWhateverItsDatesAndNames) {
  for (const char* cert : {"valid", "expired", "wrong_name"}) {
    SCOPED_TRACE(cert);
    office.use_cert(cert);
    std::string fp = office.fingerprint(cert);
    // toupper is undefined for negative values, hence the step through unsigned char.
    for (char& c : fp) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto client = build_pinned("  " + fp + " ");  // any case, blanks around
    ASSERT_TRUE(client);
    auto answer = client->get(office_url(office.address(), "/healthz"));
    ASSERT_TRUE(answer) << describe(answer.error());
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "ok");
  }
}

// The refusal has to come before the request is sent, because the request carries the bearer
// token. The empty request log at the end is the proof, while the error text and the log line show
// that the pin was the cause.
TEST_F(DoubleTest, PinnedClientRefusesAnotherCertificateDuringTheHandshake) {
  office.use_cert("impostor");
  LogCapture logs;
  auto client = build_pinned(office.fingerprint("valid"));
  ASSERT_TRUE(client);
  auto answer = client->get(office_url(office.address(), "/sync/meta"), office_headers("secret-token"));
  ASSERT_FALSE(answer);
  std::string text = describe(answer.error());
  EXPECT_NE(text.find("l'empreinte du serveur ne correspond pas à celle vérifiée à l'appairage"), std::string::npos)
      << text;
  // Both fingerprints are logged by their first 16 digits only.
  EXPECT_TRUE(logs.contains("[Receiver] empreinte présentée " + office.fingerprint("impostor").substr(0, 16) +
                            " ≠ empreinte épinglée " + office.fingerprint("valid").substr(0, 16)));
  // Nothing reached the impostor: no request, so no token.
  EXPECT_EQ(office.requests().size(), 0u);
}

// Here the caller's predicate decides instead of a fixed fingerprint. The first half checks that
// it is given the fingerprint of the certificate really presented, the second that its "no"
// becomes an error and a log line.
TEST_F(DoubleTest, CaseCodeClientAsksTheCodeAboutThePresentedCertificate) {
  std::string seen;
  // The lambda holds `seen` by reference, so `seen` has to outlive the requests made with this
  // client.
  auto accept = par_code([&](std::string_view fp) {
    seen = fp;
    return fp == office.fingerprint("valid");
  });
  ASSERT_TRUE(accept);
  EXPECT_TRUE(accept->get(office_url(office.address(), "/healthz")));
  EXPECT_EQ(seen, office.fingerprint("valid"));
  office.use_cert("impostor");
  LogCapture logs;
  // A new client: the first one keeps its verified connection.
  accept = par_code([&](std::string_view fp) { return fp == office.fingerprint("valid"); });
  ASSERT_TRUE(accept);
  auto refused = accept->get(office_url(office.address(), "/healthz"));
  ASSERT_FALSE(refused);
  EXPECT_NE(describe(refused.error()).find("le certificat du serveur ne correspond pas au code d'envoi"),
            std::string::npos);
  EXPECT_TRUE(logs.contains("[Envoi] certificat " + office.fingerprint("impostor").substr(0, 16) +
                            " refusé : il ne correspond pas au code"));
}

// One client is used for all four certificates, so accepting one must not tie it to that one. The
// fingerprint in the /cert answer shows which certificate the server was using at each turn.
TEST_F(DoubleTest, UnverifiedClientAcceptsAnything) {
  auto client = unverified();
  ASSERT_TRUE(client);
  for (const char* cert : {"valid", "expired", "wrong_name", "impostor"}) {
    office.use_cert(cert);
    auto answer = client->get(office_url(office.address(), "/cert"));
    ASSERT_TRUE(answer) << cert;
    auto rec = read_json<CertResponse>(*answer);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->fingerprint, office.fingerprint(cert));
  }
}

// The token passed to office_headers must arrive as a Bearer value, next to the client type. The
// test reads what the server received, not what the client meant to send.
TEST_F(DoubleTest, ClientRequestsCarryTheOfficeHeaders) {
  auto client = build_pinned(office.fingerprint("valid"));
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->get(office_url(office.address(), "/sync/meta"), office_headers("tk")));
  auto log = office.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["headers"]["Authorization"], "Bearer tk");
  EXPECT_EQ(log[0]["headers"]["X-Client-Type"], "desktop-cabinet");
}

// One row of the answer table: what the server sends back and what read_json must make of it.
struct ReadCase {
  const char* name;
  int status;
  std::string body;
  std::string content_type;
  std::string expected;  // to_text of the error, or "" for success
};

// An error status gives the `error` field if the body has one, otherwise the raw body cut to 200
// characters. The accented case has 199 letters and two "é": 201 characters but 203 bytes, so a
// cut at 200 bytes would split the first "é". A 200 status does not suffice either: the record's
// fields must be there, while an extra one is ignored.
TEST_F(DoubleTest, ReadJsonAnswers) {
  const std::string html = "<!DOCTYPE html><html><head><title>Erreur</title></head><body>" + std::string(300, 'x') +
                           "</body></html>";
  const std::vector<ReadCase> cases = {
      {"record", 200, R"({"pem":"P","fingerprint":"F","extra":1})", "application/json", ""},
      {"error object", 422, R"({"error":"code expiré"})", "application/json", "code expiré (HTTP 422)"},
      {"error status with HTML", 422, html, "text/html", html.substr(0, 200) + " (HTTP 422)"},
      {"error status, accented body cut by characters", 500, std::string(199, 'e') + "éé", "text/plain",
       std::string(199, 'e') + "é (HTTP 500)"},
      {"empty error body", 503, "", "text/plain", " (HTTP 503)"},
      {"200 without the record", 200, R"({"error":"oups"})", "application/json",
       "réponse inattendue du serveur : missing field `pem` (HTTP 200)"},
  };
  auto client = unverified();
  ASSERT_TRUE(client);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The override replaces the answer of /cert, so each row sets its own before asking.
    office.override_route("/cert", c.status, c.body, c.content_type);
    auto answer = client->get(office_url(office.address(), "/cert"));
    ASSERT_TRUE(answer);
    auto rec = read_json<CertResponse>(*answer);
    if (c.expected.empty()) {
      ASSERT_TRUE(rec) << to_text(rec.error());
      EXPECT_EQ(rec->pem, "P");
    } else {
      ASSERT_FALSE(rec);
      EXPECT_EQ(to_text(rec.error()), c.expected);
    }
  }
  // Kept out of the table because only the prefix of this message is fixed; what follows it is
  // left open.
  office.override_route("/cert", 200, "not json", "text/plain");
  auto answer = client->get(office_url(office.address(), "/cert"));
  ASSERT_TRUE(answer);
  auto rec = read_json<CertResponse>(*answer);
  ASSERT_FALSE(rec);
  EXPECT_TRUE(rec.error().message.starts_with("réponse inattendue du serveur : ")) << rec.error().message;
}

// A bare TLS server (python ssl) with the double's certificate: its highest
// version and its application protocols are set per test; it writes the
// protocol it selected with each client to a file.
constexpr const char* kBareTls = R"(
import socket, ssl, sys, threading
cert, key, version, alpn, out = sys.argv[1:6]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.maximum_version = getattr(ssl.TLSVersion, version)
ctx.load_cert_chain(cert, key)
ctx.set_alpn_protocols(alpn.split(","))
srv = socket.socket()
srv.bind(("127.0.0.1", 0))
srv.listen()
print("PORT %d" % srv.getsockname()[1], flush=True)
def serve(c):
    try:
        s = ctx.wrap_socket(c, server_side=True)
        open(out, "a").write("%s %s\n" % (s.version(), s.selected_alpn_protocol()))
        s.recv(65536)
        s.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")
        s.close()
    except Exception:
        c.close()
while True:
    c, _ = srv.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
)";

// The bare server notes a line after a completed handshake, so the file tells which connections
// got that far, with which version and protocol.
TEST_F(DoubleTest, PinnedClientSpeaksOnlyTls13AndOffersH2First) {
  const std::string cert = (dir / "office" / "valid.crt").string(), key = (dir / "office" / "valid.key").string();
  const std::string out = (dir / "handshakes.txt").string();
  // Same pin for both servers below, which use the double's own "valid" certificate: a failure on
  // the first one therefore comes from the TLS version, not from the fingerprint.
  auto pinned = build_pinned(office.fingerprint("valid"));
  ASSERT_TRUE(pinned);
  {
    // This server goes no higher than TLS 1.2 and knows only http/1.1.
    testing::Peer tls12({testing::kPython, "-c", kBareTls, cert, key, "TLSv1_2", "http/1.1", out});
    auto url = "https://127.0.0.1:" + std::to_string(tls12.port()) + "/healthz";
    EXPECT_FALSE(pinned->get(url));      // a TLS 1.2 server is refused
    auto any = unverified();
    ASSERT_TRUE(any);
    EXPECT_TRUE(any->get(url));          // first contact takes what the server speaks
  }
  {
    // The server picks h2 but then answers in HTTP/1.1 text, so the result of the request says
    // nothing and is dropped; only the noted handshake counts.
    testing::Peer h2({testing::kPython, "-c", kBareTls, cert, key, "TLSv1_3", "h2,http/1.1", out});
    (void)pinned->get("https://127.0.0.1:" + std::to_string(h2.port()) + "/healthz");
  }
  // Two lines for three requests: the refused TLS 1.2 handshake fails before the server writes.
  // Both servers append to the same file, which keeps the order of the blocks.
  auto lines = read_file(out);
  ASSERT_TRUE(lines);
  EXPECT_EQ(*lines, "TLSv1.2 http/1.1\nTLSv1.3 h2\n");
}

// Causes follow the main message in their order, and a text already given is left out: "a" with b,
// a, c, b gives a, b, c. The HTTP status is added only when there is one.
TEST(Describe, KeepsEachTextOnce) {
  EXPECT_EQ(describe(TransportError{"a", {"b", "a", "c", "b"}}), "a — b — c");
  EXPECT_EQ(describe(TransportError{"seul", {}}), "seul");
  EXPECT_EQ(to_text(ReceiverError{"m", std::nullopt}), "m");
  EXPECT_EQ(to_text(ReceiverError{"m", 404}), "m (HTTP 404)");
}

// The server is stopped first, so the request has nobody to answer it. The fingerprint and the
// address are read after the stop and so must not need a running server. The text has to fit on
// one line and say something.
TEST_F(DoubleTest, TransportFailureIsOneLine) {
  office.stop();
  auto client = build_pinned(office.fingerprint("valid"), std::chrono::milliseconds(2500));
  ASSERT_TRUE(client);
  auto answer = client->get(office_url(office.address(), "/healthz"));
  ASSERT_FALSE(answer);
  std::string text = describe(answer.error());
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_FALSE(text.empty());
}

}  // namespace
}  // namespace ostrel::receiver
