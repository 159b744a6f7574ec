// The "preview" scheme: query parsing, routing, the handler's own answers,
// the HTTP form of a reply, and the handle once the engine is gone.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "preview/engine.h"
#include "preview/scheme.h"

namespace ostrel::preview {
namespace {

// Feeds query strings and URIs to the scheme's parsing and routing code, and drives a
// PreviewEngine handle over a Channel that the test owns. With no engine loop behind that handle,
// the test plays the receiving side: it takes batches to see what was posted, drops them, or
// closes the channel to stand for a stopped engine. The last two tests run real engine code, one
// through PreviewEngine::start and stop_all, the other by calling Engine::run on the test's own
// thread. Error texts are compared as exact French strings, so a changed wording fails here.
TEST(PreviewQuery, Pairs) {
  // One pair per rule: the split is at the first '=', an empty piece between two '&' adds nothing,
  // a name without '=' gets an empty value, the later of two equal names wins (a ends as 4, not
  // 1), and neither %20 nor '+' is decoded.
  auto q = parse_query("a=1&b=2=3&&c&a=4&%20=x+y");
  EXPECT_EQ(q, (std::map<std::string, std::string>{{"a", "4"}, {"b", "2=3"}, {"c", ""}, {"%20", "x+y"}}));
  EXPECT_TRUE(parse_query("").empty());
}

TEST(PreviewQuery, FrameParameters) {
  // Holds the required parameters except ow, so a refusal in the loop below can come only from the
  // ow text that the case adds.
  const std::string base = "pane=p&sx=0&sy=0&sw=10&sh=10&oh=10";
  struct Case {
    std::string extra;
    std::optional<std::uint32_t> ow;  // none: the request is refused
  };
  // The edges of a 32-bit unsigned value: 4294967295 is accepted, while 4294967296 refuses the
  // request instead of wrapping round to 0. A leading '+' is allowed, and 0 passes the parser.
  for (const Case& c : {Case{"&ow=-5", {}}, Case{"&ow=1.5", {}}, Case{"&ow=", {}}, Case{"&ow=4294967296", {}},
                        Case{"", {}}, Case{"&ow=+640", 640}, Case{"&ow=0", 0}, Case{"&ow=4294967295", 4294967295u}}) {
    auto q = parse_frame_query(parse_query(base + c.extra));
    ASSERT_EQ(q.has_value(), c.ow.has_value()) << c.extra;
    if (q) {
      EXPECT_EQ(q->ow, *c.ow) << c.extra;
    }
  }
  // Optional parameters that cannot be read fall back to a default and do not refuse the request:
  // hist=true counts as off, where hist=1 below counts as on, tier=PROXY misses the lowercase
  // name, and seq=x gives 0.
  auto q = parse_frame_query(parse_query(base + "&ow=5&hist=true&tier=PROXY&seq=x&v=-1"));
  ASSERT_TRUE(q);
  EXPECT_EQ(q->seq, 0u);
  EXPECT_EQ(q->settings, 0u);  // no settings named: the frame never waits
  EXPECT_FALSE(q->hist);
  EXPECT_EQ(q->tier, Tier::Auto);
  EXPECT_EQ(q->stream, FrameStream::Base);
  q = parse_frame_query(parse_query(base + "&ow=5&kind=DETAIL"));
  ASSERT_TRUE(q);
  EXPECT_EQ(q->stream, FrameStream::Base);  // only the page's own word names the detail
  q = parse_frame_query(parse_query(base + "&ow=5&kind=detail"));
  ASSERT_TRUE(q);
  EXPECT_EQ(q->stream, FrameStream::Detail);
  // Coordinates take exponents and a bare leading dot: -1.5e1 is -15. The seq value is the largest
  // that 64 bits hold. A pane that is present but empty is accepted, unlike the absent pane
  // checked further down.
  q = parse_frame_query(parse_query("pane=&sx=-1.5e1&sy=.5&sw=3&sh=4&ow=5&oh=6&hist=1&tier=proxy&seq=18446744073709551615&v=12"));
  ASSERT_TRUE(q);
  EXPECT_EQ(q->pane, "");
  EXPECT_EQ(q->sx, -15.0f);
  EXPECT_EQ(q->sy, 0.5f);
  EXPECT_TRUE(q->hist);
  EXPECT_EQ(q->tier, Tier::Proxy);
  EXPECT_EQ(q->seq, 18446744073709551615ull);
  EXPECT_EQ(q->settings, 12u);
  EXPECT_FALSE(parse_frame_query(parse_query("sx=0&sy=0&sw=1&sh=1&ow=1&oh=1")));   // no pane
  EXPECT_FALSE(parse_frame_query(parse_query("pane=p&sx=a&sy=0&sw=1&sh=1&ow=1&oh=1")));
}

TEST(PreviewRoutes, AnsweredByTheHandler) {
  auto channel = std::make_shared<Channel>();
  PreviewEngine engine(channel);
  std::map<std::string, FrameReply> replies;
  auto call = [&](const std::string& uri) {
    // The replies are looked up straight after call() returns, so the handler has to answer a
    // refused request before handle_uri returns.
    engine.handle_uri(uri, [&replies, uri](FrameReply r) { replies[uri] = std::move(r); });
  };
  struct Case {
    std::string uri;
    std::uint16_t status;
    std::string body;
  };
  // Routes match the whole path with its case, so a longer name, a trailing slash or a capital
  // does not fall through to /frame. The path quoted in the 404 body leaves out the query.
  const Case cases[] = {
      {"preview://localhost/frame?pane=p&sx=0&sy=0&sw=1&sh=1&ow=-5&oh=1", 400,
       "paramètres frame manquants (pane, sx, sy, sw, sh, ow, oh)"},
      {"preview://localhost/histogram", 400, "pane manquant"},
      {"preview://localhost/frames?pane=p", 404, "route inconnue /frames"},
      {"preview://localhost/frame/?pane=p", 404, "route inconnue /frame/"},
      {"preview://localhost/Frame", 404, "route inconnue /Frame"},
  };
  for (const auto& c : cases) {
    call(c.uri);
    ASSERT_TRUE(replies.contains(c.uri)) << c.uri;
    EXPECT_EQ(replies[c.uri].status, c.status) << c.uri;
    EXPECT_EQ(std::string(replies[c.uri].body.begin(), replies[c.uri].body.end()), c.body) << c.uri;
    EXPECT_EQ(*replies[c.uri].header("Content-Type"), "text/plain; charset=utf-8");
  }
  // Well-formed requests go to the engine untouched (no percent-decoding).
  call("preview://localhost/frame?pane=a%20b&seq=4&sx=0&sy=0&sw=1&sh=1&ow=1&oh=1");
  call("preview://localhost/histogram?pane=a");
  // A zero wait is enough because the requests are posted before handle_uri returns. Finding
  // exactly two messages also shows that the refused URIs above never reached the channel.
  auto batch = channel->receive_batch(std::chrono::milliseconds(0));
  ASSERT_EQ(batch.size(), 2u);
  ASSERT_TRUE(std::holds_alternative<msg::Frame>(batch[0]));
  EXPECT_EQ(std::get<msg::Frame>(batch[0]).query.pane, "a%20b");
  EXPECT_EQ(std::get<msg::Frame>(batch[0]).query.seq, 4u);
  EXPECT_TRUE(std::holds_alternative<msg::Histogram>(batch[1]));
}

TEST(PreviewRoutes, HttpFormOfAReply) {
  FrameReply reply;
  reply.status = 204;
  reply.headers.emplace_back("X-Frame-Seq", "12");
  auto r = into_http(std::move(reply));
  EXPECT_EQ(r.status, 204);
  // Three headers are added in front of the reply's own one, which makes four. The checks below go
  // by index, so the order counts too.
  ASSERT_EQ(r.headers.size(), 4u);
  EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"Access-Control-Allow-Origin", "*"}));
  EXPECT_EQ(r.headers[1].first, "Access-Control-Expose-Headers");
  // A page from another origin can read a custom response header only if it is named in this list,
  // so a new X- header has to be added here to be visible to the page's script.
  EXPECT_EQ(r.headers[1].second,
            "X-Frame-Seq, X-Src-Rect, X-Out, X-Source-Kind, X-Source-Scale, X-Proxy-Dims, X-Upgrade-Pending, "
            "X-Version, X-Render-Ms, X-Mip, X-Apron");
  EXPECT_EQ(r.headers[2], (std::pair<std::string, std::string>{"Cache-Control", "no-store"}));
  EXPECT_EQ(r.headers[3], (std::pair<std::string, std::string>{"X-Frame-Seq", "12"}));
}

TEST(PreviewHandle, EngineGoneOrSilent) {
  auto channel = std::make_shared<Channel>();
  PreviewEngine engine(channel);
  // The engine takes the request and drops it unanswered.
  std::thread dropper([&] {
    // set_source waits for its answer, so the request has to be taken on this second thread. An
    // empty batch only means that 20 ms went by, hence the loop.
    for (;;) {
      auto batch = channel->receive_batch(std::chrono::milliseconds(20));
      if (!batch.empty()) return;  // dropped here, with its reply channel
    }
  });
  auto silent = engine.set_source("p", "photo", "/nowhere.jpg", std::nullopt, 1);
  dropper.join();
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), "moteur d'aperçu sans réponse");
  channel->close();
  // The two messages tell the cases apart: "sans réponse" when the request was taken but not
  // answered, "arrêté" when the channel is already closed.
  EXPECT_EQ(engine.set_source("p", "photo", "/x.jpg", std::nullopt, 1).error(), "moteur d'aperçu arrêté");
  EXPECT_EQ(engine.stats().error(), "moteur d'aperçu arrêté");
  EXPECT_EQ(engine.set_adjustments("p", {}, 1).error(), "moteur d'aperçu arrêté");
  bool called = false;
  engine.handle_uri("preview://localhost/frame?pane=p&sx=0&sy=0&sw=1&sh=1&ow=1&oh=1", [&](FrameReply) { called = true; });
  // On a closed channel even a well-formed frame request ends without its callback being run, so a
  // caller of handle_uri gets no error reply in this case.
  EXPECT_FALSE(called);
}

// The end of the program waits for an engine still making its renderer
// (the GPU set-up can take seconds on a loaded machine): once stop_all
// returns, nothing of the engine runs any more, its hooks included (they
// reach the application, destroyed next).
TEST(PreviewHandle, StopAllWaitsForAnEngineStillStarting) {
  std::atomic<bool> making{false}, made{false}, hooks_gone{false};
  EngineHooks hooks;
  hooks.make_backend = [&]() -> std::unique_ptr<PreviewBackend> {
    making = true;
    // Long enough for stop_all to be called while this hook is still running. If stop_all returned
    // early, made would still be false at the check below.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    made = true;
    return nullptr;
  };
  // A shared_ptr runs its deleter even when it holds a null pointer. Moved into the emit hook, it
  // sets hooks_gone only once the last copy of that hook is destroyed.
  std::shared_ptr<void> witness(nullptr, [&](void*) { hooks_gone = true; });
  hooks.emit = [witness = std::move(witness)](std::string_view, const OrderedJson&) {};
  auto engine = PreviewEngine::start(std::move(hooks));
  ASSERT_TRUE(engine);
  while (!making) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Reached only after make_backend has begun, so the test cannot pass merely because the engine
  // thread had not got that far.
  PreviewEngine::stop_all();
  EXPECT_TRUE(made);
  EXPECT_TRUE(hooks_gone);
  EXPECT_EQ((*engine)->stats().error(), "moteur d'aperçu arrêté");
}

// Closed before its thread starts, an engine makes no renderer at all.
TEST(PreviewHandle, ClosedBeforeStartMakesNoRenderer) {
  std::atomic<bool> made{false};
  EngineHooks hooks;
  hooks.make_backend = [&]() -> std::unique_ptr<PreviewBackend> {
    made = true;
    return nullptr;
  };
  auto channel = std::make_shared<Channel>();
  // The close has to come before run(), since the test is about an engine that finds its channel
  // already closed.
  channel->close();
  Engine engine(std::move(hooks), channel, 1u << 20);
  // Runs on the test's own thread, so it must return by itself; an engine that ignored the closed
  // channel would hang here.
  engine.run();
  EXPECT_FALSE(made);
}

}  // namespace
}  // namespace ostrel::preview
