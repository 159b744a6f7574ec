// The URL schemes without the web view: embedded files with the policy,
// local files within the asset scope, and the preview hook's answers.
#include <gtest/gtest.h>

#include <cstring>

#include <filesystem>
#include <fstream>
#include <thread>

#include <unistd.h>

#include "core/uuid.h"
#include "shell/app_config.h"
#include "shell/csp.h"
#include "shell/embedded_files.h"
#include "shell/paths.h"
#include "shell/schemes.h"

namespace ostrel::shell {
namespace {

namespace fs = std::filesystem;

// Leaves the method at its default; the preflight test sets its own.
SchemeRequest get(std::string uri, HeaderList headers = {}) {
  SchemeRequest r;
  r.uri = std::move(uri);
  r.headers = std::move(headers);
  return r;
}

TEST(AppScheme, PolicyTextAndHtmlPages) {
  // Pins the length of the policy, so a directive added or lost by accident fails here.
  EXPECT_EQ(content_security_policy().size(), 339u);
  auto index = serve_app_request(get("ostrel://localhost/"), content_security_policy());
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.header("Content-Type"), "text/html");
  std::string policy = index.header("Content-Security-Policy");
  auto at = policy.find("style-src 'self' 'unsafe-inline' 'nonce-");
  ASSERT_NE(at, std::string::npos) << policy;
  // The searched text is 40 characters long, so the nonce starts at at + 40 and the next 32
  // characters are its value.
  std::string nonce = policy.substr(at + 40, 32);
  // The page must carry the nonce of its own header, or the browser would not accept the element
  // that bears it. No placeholder may remain in the body.
  EXPECT_NE(index.body.find("nonce=\"" + nonce + "\""), std::string::npos);
  EXPECT_EQ(index.body.find(std::string(kStyleNoncePlaceholder)), std::string::npos);
  EXPECT_NE(policy.find("script-src 'self' 'wasm-unsafe-eval' 'nonce-"), std::string::npos);
  // Scripts injected into the page are admitted by hash, so the policy must list each of them.
  for (const char* h : injected_script_hashes()) EXPECT_NE(policy.find(h), std::string::npos);
  // A fresh nonce for every response.
  auto again = serve_app_request(get("ostrel://localhost/index.html"), content_security_policy());
  // The rest of the policy is fixed text, so a difference between two responses comes from the
  // nonce.
  EXPECT_NE(again.header("Content-Security-Policy"), policy);
}

TEST(AppScheme, FilesTypesAndFallbacks) {
  auto config = serve_app_request(get("ostrel://localhost/config.json"), content_security_policy());
  EXPECT_EQ(config.status, 200);
  EXPECT_EQ(config.header("Content-Type"), "application/json");
  // header() gives an empty string for an absent header: the JSON file is served without a policy.
  EXPECT_EQ(config.header("Content-Security-Policy"), "");
  auto splash = serve_app_request(get("ostrel://localhost/splashscreen.html"), content_security_policy());
  EXPECT_NE(splash.body.find("v0.15.1"), std::string::npos);
  EXPECT_NE(splash.body.find("data:image/png;base64,"), std::string::npos);
  // A name without extension finds the .html file.
  auto splash_no_ext = serve_app_request(get("ostrel://localhost/splashscreen"), content_security_policy());
  EXPECT_NE(splash_no_ext.body.find("Démarrage"), std::string::npos);
  // A content-hashed name of an earlier build gets the index page.
  auto old = serve_app_request(get("ostrel://localhost/assets/main-OLD.js?x=1"), content_security_policy());
  // The answer is a success with the index page, not a 404, and the query does not disturb the
  // lookup.
  EXPECT_EQ(old.status, 200);
  EXPECT_NE(old.body.find("<div id=\"root\">"), std::string::npos);
  EXPECT_EQ(media_type_for("/a/b.wasm", ""), "application/wasm");
  EXPECT_EQ(media_type_for("/favicon.ico", ""), "image/vnd.microsoft.icon");
  // The extension says nothing useful here, so the type comes from the first bytes, the PNG
  // signature.
  EXPECT_EQ(media_type_for("/x.bin", "\x89PNG\r\n"), "image/png");
  // Whatever the key list names must also be found by lookup.
  for (const auto& key : embedded_keys()) EXPECT_NE(find_embedded(key), nullptr) << key;
  EXPECT_EQ(find_embedded("/nope"), nullptr);
}

// Real files for the asset scheme: a visible picture of ten bytes, whose digits equal their
// offsets, and a file in a hidden folder. The scope covers everything that is not hidden.
class AssetScheme : public ::testing::Test {
 protected:
  fs::path home = fs::temp_directory_path() / ("ostrel-asset-" + uuid_v4());
  PathScope scope;
  void SetUp() override {
    fs::create_directories(home / "Pictures");
    fs::create_directories(home / ".ssh");
    std::ofstream(home / "Pictures" / "a b.jpg", std::ios::binary) << "0123456789";
    std::ofstream(home / ".ssh" / "id") << "secret";
    scope = PathScope({"**/**/*"}, {});
  }
  void TearDown() override { fs::remove_all(home); }
  std::string url(const fs::path& p) {
    std::string enc;
    // Unsigned, because isalnum is undefined for the negative values that a signed char gives for
    // UTF-8 bytes.
    for (unsigned char c : p.string()) {
      // Slashes are encoded too, so the whole path is one URL component: "/a b.jpg" becomes
      // "%2Fa%20b.jpg".
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.') enc += static_cast<char>(c);
      else {
        // Room for the percent sign, two hex digits and the closing zero.
        char buf[4];
        std::snprintf(buf, sizeof buf, "%%%02X", c);
        enc += buf;
      }
    }
    return "asset://localhost/" + enc;
  }
};

TEST_F(AssetScheme, StatusCodesAndHeaders) {
  auto ok = serve_asset_request(get(url(home / "Pictures" / "a b.jpg")), scope);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "0123456789");
  EXPECT_EQ(ok.header("Content-Type"), "image/jpeg");
  EXPECT_EQ(ok.header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(ok.header("Accept-Ranges"), "bytes");

  // Both ends of a range are included: 2-5 is four bytes.
  auto part = serve_asset_request(get(url(home / "Pictures" / "a b.jpg"), {{"Range", "bytes=2-5"}}), scope);
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "2345");
  EXPECT_EQ(part.header("Content-Range"), "bytes 2-5/10");
  // Without a start, the number counts from the end: the last three of ten bytes, offsets 7 to 9.
  auto tail = serve_asset_request(get(url(home / "Pictures" / "a b.jpg"), {{"Range", "bytes=-3"}}), scope);
  EXPECT_EQ(tail.body, "789");
  // The start lies beyond the ten bytes, so nothing can be served and the answer is 416.
  auto bad = serve_asset_request(get(url(home / "Pictures" / "a b.jpg"), {{"Range", "bytes=20-"}}), scope);
  EXPECT_EQ(bad.status, 416);

  // Hidden folders are outside "**/**/*", also when reached through "..".
  auto hidden = serve_asset_request(get(url(home / ".ssh" / "id")), scope);
  EXPECT_EQ(hidden.status, 403);
  // A refusal must not carry the file's content either.
  EXPECT_EQ(hidden.body.find("secret"), std::string::npos);
  auto dotdot = serve_asset_request(get(url(home / "Pictures" / ".." / ".ssh" / "id")), scope);
  EXPECT_EQ(dotdot.status, 403);
  // 404 is for a path inside the scope with no file; a path outside gets 403.
  auto missing = serve_asset_request(get(url(home / "Pictures" / "none.jpg")), scope);
  EXPECT_EQ(missing.status, 404);
  // Decodes to "Pictures/a.jpg", which has no leading slash; a path that is not absolute is
  // refused.
  auto relative = serve_asset_request(get("asset://localhost/Pictures%2Fa.jpg"), scope);
  EXPECT_EQ(relative.status, 403);
  // A link from an allowed place into a hidden one is judged by its target.
  fs::create_symlink(home / ".ssh" / "id", home / "Pictures" / "link.jpg");
  EXPECT_EQ(serve_asset_request(get(url(home / "Pictures" / "link.jpg")), scope).status, 403);
}

TEST(PreviewScheme, HookAnswersEveryStatusWithItsHeaders) {
  for (int status : {200, 202, 204, 400, 404, 500, 507}) {
    set_preview_handler([status](const SchemeRequest& request, Responder responder) {
      // Answered later, from another thread, as the engine thread does.
      std::thread([status, query = request.query(), responder]() {
        SchemeResponse r;
        r.status = status;
        r.headers = {{"Access-Control-Allow-Origin", "*"}, {"Cache-Control", "no-store"},
                     {"X-Frame-Seq", query.substr(query.find("seq=") + 4)}};
        responder(std::move(r));
        // The first answer wins. If this one got through, the status check below would see 500 in
        // the other rounds and the headers would be missing.
        responder(SchemeResponse::text(500, "second answer ignored"));
      }).join();
    });
    std::optional<SchemeResponse> got;
    dispatch_preview_request(get("preview://localhost/frame?pane=a&seq=7"),
                             Responder([&got](SchemeResponse r) { got = std::move(r); }));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, status);
    EXPECT_EQ(got->header("X-Frame-Seq"), "7");
    EXPECT_EQ(got->header("Cache-Control"), "no-store");
  }
}

TEST(PreviewScheme, WithoutEngineDroppedAndPreflight) {
  // An empty handler means there is no engine. The page still gets an answer, 503, with the header
  // that lets it read the status across origins.
  set_preview_handler({});
  std::optional<SchemeResponse> got;
  dispatch_preview_request(get("preview://localhost/frame"), Responder([&](SchemeResponse r) { got = std::move(r); }));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 503);
  EXPECT_EQ(got->header("Access-Control-Allow-Origin"), "*");

  // A responder dropped without an answer still answers the page.
  set_preview_handler([](const SchemeRequest&, Responder) {});
  got.reset();
  dispatch_preview_request(get("preview://localhost/frame"), Responder([&](SchemeResponse r) { got = std::move(r); }));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 500);
  EXPECT_EQ(got->body, "requête abandonnée");

  SchemeRequest options = get("preview://localhost/frame");
  // The handler set above would lead to 500, so 204 shows that a preflight is answered without it.
  options.method = "OPTIONS";
  got.reset();
  dispatch_preview_request(options, Responder([&](SchemeResponse r) { got = std::move(r); }));
  EXPECT_EQ(got->status, 204);
  // The handler outlives the test, so it is cleared for those that follow.
  set_preview_handler({});
}

// "body=page" counts as a whole piece between "&" signs. "body=pages" and "pane=body=page" contain
// the same text but do not ask for it.
TEST(PreviewScheme, BodyHandedToThePage) {
  // Asked only by the exact query piece.
  for (auto [uri, wanted] : {std::pair{"preview://localhost/frame?pane=a&body=page", true},
                             std::pair{"preview://localhost/frame?body=page&seq=1", true},
                             std::pair{"preview://localhost/frame?pane=a&body=pages", false},
                             std::pair{"preview://localhost/frame?pane=body=page", false},
                             std::pair{"preview://localhost/frame", false}})
    EXPECT_EQ(wants_page_body(get(uri)), wanted) << uri;

  // Over 3 MiB and five bytes more, so the size is not a multiple of a memory page.
  std::string body(3 * 1024 * 1024 + 5, '\0');
  // A changing pattern: lost, shifted or zeroed parts show up in the comparison.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 31);
  auto file = BodyFile::write(body.data(), body.size());
  ASSERT_TRUE(file);
  EXPECT_EQ(file->size(), body.size());
  EXPECT_EQ(file->read(), body);
  // The descriptor passes to the caller, who must close it; a second release has nothing left to
  // give and returns -1.
  int fd = file->release();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(file->release(), -1);
  std::string back(body.size(), '\0');
  // pread starts at offset 0 wherever earlier writes and reads left the file position.
  EXPECT_EQ(pread(fd, back.data(), back.size(), 0), static_cast<ssize_t>(body.size()));
  EXPECT_EQ(back, body);
  close(fd);

  // A file made to be filled in place: the bytes written through its mapping
  // are what the page reads from the descriptor, after the mapping is gone.
  EXPECT_FALSE(BodyFile::create(0));
  EXPECT_FALSE(BodyFile::create(BodyFile::kMaxCreated + 1));  // a request's size: never taken at once
  auto made = BodyFile::create(body.size());
  ASSERT_TRUE(made);
  ASSERT_EQ(made->bytes().size(), body.size());
  std::memcpy(made->bytes().data(), body.data(), body.size());
  EXPECT_EQ(made->read(), body);
  int made_fd = made->release();
  // Destroys the object while the descriptor, already released, must stay usable.
  made.reset();
  std::string seen(body.size(), '\0');
  EXPECT_EQ(pread(made_fd, seen.data(), seen.size(), 0), static_cast<ssize_t>(body.size()));
  EXPECT_EQ(seen, body);
  close(made_fd);

  SchemeResponse r;
  r.headers = {{"Access-Control-Expose-Headers", "X-Frame-Seq, X-Out"}, {"X-Out", "2,1"}};
  r.body = "12345678";
  // The body has travelled another way, so it is emptied and the token names it. The token header
  // must join the exposed list, or a page of another origin could not read it.
  mark_body_sent(r, "abc");
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(r.header("X-Body-Token"), "abc");
  EXPECT_EQ(r.header("Access-Control-Expose-Headers"), "X-Frame-Seq, X-Out, X-Body-Token");
}

TEST(SchemeRequest, PathAndQuery) {
  auto r = get("preview://localhost/frame?pane=a%20b&seq=2#x");
  EXPECT_EQ(r.path(), "/frame");
  // The query keeps its percent codes and ends before the fragment.
  EXPECT_EQ(r.query(), "pane=a%20b&seq=2");
  EXPECT_EQ(get("preview://localhost").path(), "/");
  // An invalid code such as "%zz" is left as it stands.
  EXPECT_EQ(percent_decode("%2Fa%20b%zz"), "/a b%zz");
}

}  // namespace
}  // namespace ostrel::shell
