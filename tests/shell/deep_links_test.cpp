// Deep links: the start-up scan, the handler's repeat window and the
// arguments of a later launch.
#include <gtest/gtest.h>

#include "core/json.h"
#include "shell/deep_links.h"

namespace ostrel::shell {
namespace {

using namespace std::chrono_literals;

struct Fixture {
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  std::vector<std::string> stored;
  std::vector<std::string> emitted;
  DeepLinkHandler handler{[this](const std::string& l) { stored.push_back(l); },
                          [this](std::string_view event, const Json& payload) {
                            EXPECT_EQ(event, kDeepLinkEvent);
                            emitted.push_back(payload.dump());
                          },
                          [this] { return now; }};
};

TEST(DeepLinks, PrefixRule) {
  EXPECT_TRUE(is_deep_link("ostrel://a"));
  EXPECT_TRUE(is_deep_link("ostrel://"));      // the 9-byte prefix alone
  EXPECT_FALSE(is_deep_link("ostrel:/x/y"));   // second slash missing
  EXPECT_FALSE(is_deep_link("OSTREL://a"));    // capitals
  EXPECT_FALSE(is_deep_link("ostrel:/"));
}

TEST(DeepLinks, StartUpScanKeepsTheFirstLink) {
  std::vector<std::string> stored;
  auto found = scan_startup_args({"/usr/bin/ostrel", "ostrel://a?id=1", "ostrel://b?id=2"},
                                 [&](const std::string& l) { stored.push_back(l); });
  EXPECT_EQ(found, "ostrel://a?id=1");
  EXPECT_EQ(stored, std::vector<std::string>{"ostrel://a?id=1"});
  EXPECT_FALSE(scan_startup_args({"/usr/bin/ostrel", "ostrel:/x", "OSTREL://y"}, {}));
}

TEST(DeepLinks, RepeatWithinHalfASecondIsDroppedLaterForwarded) {
  Fixture f;
  f.handler.on_event(R"(["ostrel://p?id=1"])");
  f.now += 300ms;
  f.handler.on_event(R"(["ostrel://p?id=1"])");
  EXPECT_EQ(f.emitted, std::vector<std::string>{R"(["ostrel://p?id=1"])"});
  f.now += 600ms;
  f.handler.on_event(R"(["ostrel://p?id=1"])");
  EXPECT_EQ(f.emitted.size(), 2u);
  EXPECT_EQ(f.stored.size(), 2u);
}

TEST(DeepLinks, TwoDifferentLinksAreBothForwardedOnce) {
  Fixture f;
  f.handler.on_event(R"(["ostrel://a"])");
  f.handler.on_event(R"(["ostrel://b"])");
  EXPECT_EQ(f.emitted, (std::vector<std::string>{R"(["ostrel://a"])", R"(["ostrel://b"])"}));
  EXPECT_EQ(f.stored.back(), "ostrel://b");
}

TEST(DeepLinks, PayloadsThatAreNotArraysOfLinksAreIgnored) {
  Fixture f;
  f.handler.on_event("not json");
  f.handler.on_event(R"("ostrel://a")");
  f.handler.on_event(R"([1, 2])");
  f.handler.on_event("[]");
  EXPECT_TRUE(f.emitted.empty());
  // Only the first link of an array counts.
  f.handler.on_event(R"(["ostrel://a", "ostrel://b"])");
  EXPECT_EQ(f.emitted, std::vector<std::string>{R"(["ostrel://a"])"});
}

TEST(DeepLinks, SecondLaunchAnnouncesThePackageAndEveryLink) {
  std::vector<std::string> events, delivered;
  bool focused = false;
  SecondLaunchHooks hooks;
  hooks.find_envoi = [](const std::vector<std::string>& args) -> std::optional<std::string> {
    for (const auto& a : args)
      if (a.ends_with(".ostrel")) return a;
    return std::nullopt;
  };
  hooks.emit = [&](std::string_view e, const Json& p) { events.push_back(std::string(e) + " " + p.dump()); };
  hooks.deliver_link = [&](const std::string& p) { delivered.push_back(p); };
  hooks.focus_main = [&] { focused = true; };
  on_second_launch({"/usr/bin/ostrel", "ostrel://a", "/tmp/cas.ostrel", "OSTREL://no", "ostrel://b"}, hooks);
  EXPECT_EQ(events, std::vector<std::string>{R"(envoi:fichier-ouvert "/tmp/cas.ostrel")"});
  EXPECT_EQ(delivered, (std::vector<std::string>{R"(["ostrel://a"])", R"(["ostrel://b"])"}));
  EXPECT_TRUE(focused);
  EXPECT_EQ(debug_list({"a\"b", "c\\d"}), R"(["a\"b", "c\\d"])");
}

}  // namespace
}  // namespace ostrel::shell
