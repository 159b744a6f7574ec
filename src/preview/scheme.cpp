/*
 * Connects the web view's preview requests to the engine. The installed handler passes each URI to
 * handle_uri, which parses the query and either answers with an error at once or sends the engine
 * a message carrying the reply callback. When the reply comes back through that callback,
 * into_http turns it into a response, with the body in a memory file if the page asked for one.
 */
#include "preview/scheme.h"

#include "core/log.h"
#include "preview/lut.h"

namespace ostrel::preview {

namespace {

constexpr std::string_view kTarget = "ostrel_lib::gpu::engine";

// Accepts digits with at most one leading '+', over the whole text; an empty text, a minus sign, a
// space or an overflow gives nothing.
template <class T>
std::optional<T> parse_unsigned(const std::string& text) {
  std::string_view digits = text;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  T v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    T d = T(c - '0');
    // Tested before multiplying, since unsigned arithmetic would wrap silently. In 32 bits,
    // 429496729 may be followed by 5 but not by 6.
    if (v > (std::numeric_limits<T>::max() - d) / 10) return std::nullopt;
    v = T(v * 10 + d);
  }
  return v;
}

}  // namespace

// Keys and values are kept as written, without percent-decoding. A repeated key keeps its last
// value and a key without '=' gets an empty one: "a=1&a=2&b" gives a = "2" and b = "".
std::map<std::string, std::string> parse_query(std::string_view query) {
  std::map<std::string, std::string> out;
  std::size_t pos = 0;
  while (pos <= query.size()) {
    std::size_t amp = query.find('&', pos);
    std::string_view piece = query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    if (!piece.empty()) {
      std::size_t eq = piece.find('=');
      if (eq == std::string_view::npos)
        out[std::string(piece)] = "";
      else
        out[std::string(piece.substr(0, eq))] = std::string(piece.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  return out;
}

// The pane, source rectangle and output size are required, and one missing or malformed value
// rejects the query. The other parameters are optional and never cause a rejection.
std::optional<FrameQuery> parse_frame_query(const std::map<std::string, std::string>& p) {
  auto get = [&](const char* k) -> const std::string* {
    auto it = p.find(k);
    return it == p.end() ? nullptr : &it->second;
  };
  FrameQuery q;
  const std::string* pane = get("pane");
  if (!pane) return std::nullopt;
  q.pane = *pane;
  for (auto [name, field] : {std::pair{"sx", &q.sx}, std::pair{"sy", &q.sy}, std::pair{"sw", &q.sw}, std::pair{"sh", &q.sh}}) {
    const std::string* v = get(name);
    auto f = v ? lut::parse_f32(*v) : std::nullopt;
    if (!f) return std::nullopt;
    *field = *f;
  }
  for (auto [name, field] : {std::pair{"ow", &q.ow}, std::pair{"oh", &q.oh}}) {
    const std::string* v = get(name);
    auto u = v ? parse_unsigned<std::uint32_t>(*v) : std::nullopt;
    if (!u) return std::nullopt;
    *field = *u;
  }
  // A malformed number counts as 0, while an absent one leaves the field's default.
  if (const std::string* seq = get("seq")) q.seq = parse_unsigned<std::uint64_t>(*seq).value_or(0);
  if (const std::string* v = get("v")) q.settings = parse_unsigned<std::uint64_t>(*v).value_or(0);
  const std::string* hist = get("hist");
  q.hist = hist && *hist == "1";
  const std::string* tier = get("tier");
  q.tier = tier && *tier == "proxy" ? Tier::Proxy : Tier::Auto;
  const std::string* body = get("body");
  q.page_body = body && *body == "page";
  const std::string* kind = get("kind");
  q.stream = kind && *kind == "detail" ? FrameStream::Detail : FrameStream::Base;
  return q;
}

void PreviewEngine::handle_uri(std::string_view uri, ReplyCallback reply) {
  shell::SchemeRequest request;
  request.uri = std::string(uri);
  const std::string path = request.path();
  auto params = parse_query(request.query());
  if (path == "/frame") {
    auto q = parse_frame_query(params);
    if (!q) return reply(FrameReply::text(400, "paramètres frame manquants (pane, sx, sy, sw, sh, ow, oh)"));
    // The callback moves into the message, so from here on the answer to a frame comes from the
    // engine's side.
    if (!send(msg::Frame{std::move(*q), std::move(reply)})) log::error(kTarget, "[Engine] moteur arrêté, frame perdue");
    return;
  }
  if (path == "/histogram") {
    auto it = params.find("pane");
    if (it == params.end()) return reply(FrameReply::text(400, "pane manquant"));
    (void)send(msg::Histogram{it->second, std::move(reply)});
    return;
  }
  reply(FrameReply::text(404, "route inconnue " + path));
}

shell::SchemeResponse into_http(FrameReply reply) {
  shell::SchemeResponse r;
  r.status = reply.status;
  r.headers.emplace_back("Access-Control-Allow-Origin", "*");
  // Scripts on another origin can read custom headers only when they are listed here, so a new X-
  // header needs adding to this list as well.
  r.headers.emplace_back("Access-Control-Expose-Headers",
                         "X-Frame-Seq, X-Src-Rect, X-Out, X-Source-Kind, X-Source-Scale, X-Proxy-Dims, "
                         "X-Upgrade-Pending, X-Version, X-Render-Ms, X-Mip, X-Apron");
  r.headers.emplace_back("Cache-Control", "no-store");
  for (auto& [k, v] : reply.headers) r.headers.emplace_back(k, std::move(v));
  r.body.assign(reply.body.begin(), reply.body.end());
  return r;
}

// The handler holds a shared pointer, which keeps the engine alive as long as the handler is
// installed.
void install_preview_scheme(std::shared_ptr<PreviewEngine> engine) {
  shell::set_preview_handler([engine](const shell::SchemeRequest& request, shell::Responder responder) {
    // Worked out now and captured by value, because the reply may arrive after the request
    // reference has ended.
    const bool page_body = shell::wants_page_body(request);
    engine->handle_uri(request.uri, [responder, page_body](FrameReply reply) {
      // A frame the page takes through its own channel is in the memory
      // file the desktop sends it: rendered into it, or written there now.
      std::shared_ptr<shell::BodyFile> file = std::move(reply.page_body);
      if (!file && page_body && reply.status == 200 && !reply.body.empty()) {
        file = shell::BodyFile::write(reply.body.data(), reply.body.size());
        // The body is dropped only once the file exists; if writing fails, the bytes travel in the
        // ordinary response.
        if (file) reply.body = {};
      }
      auto response = into_http(std::move(reply));
      response.page_body = std::move(file);
      responder(std::move(response));
    });
  });
}

}  // namespace ostrel::preview
