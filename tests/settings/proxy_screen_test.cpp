// Proxy settings: the screen-based recommendation, first use, start-up
// alignment and the primary-monitor query.
#include <gtest/gtest.h>

#include <stdexcept>

#include "settings/proxy_settings.h"
#include "settings/screen.h"
#include "settings/test_support.h"

namespace ostrel::settings {
namespace {

using testing::LogCapture;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

// Replaces the shared monitor query for the length of a scope, so results do not depend on the
// real display. The default constructor installs an empty query, which detection reports as a
// missing main window; std::nullopt installs a query that answers but finds no monitor. The
// destructor sets an empty query and not the one that was there before, so a nested guard would
// leave its outer scope without a screen.
struct ScreenGuard {
  explicit ScreenGuard(std::optional<ScreenSize> size) {
    set_primary_monitor_query([size] { return size; });
  }
  ScreenGuard() { set_primary_monitor_query({}); }
  ~ScreenGuard() { set_primary_monitor_query({}); }
};

TEST(ProxyRecommendation, LongEdgeForScreens) {
  struct Case {
    std::uint32_t w, h, edge;
  };
  // The longer side picks the tier, so 1080x1920 gives 1920 just as 1920x1080 does. Up to 1920
  // gives 1920, up to 2560 gives 2560 and anything above gives 3840; the widths 1921 and 2561 show
  // that both limits are inclusive. The ends are clamped: 640x480 still gives 1920 and 5120x2880
  // stays at 3840.
  for (auto c : {Case{1920, 1080, 1920}, Case{1366, 768, 1920}, Case{1080, 1920, 1920}, Case{1920, 1200, 1920},
                 Case{1921, 1080, 2560}, Case{2560, 1440, 2560}, Case{1440, 2560, 2560}, Case{2561, 1440, 3840},
                 Case{3840, 2160, 3840}, Case{5120, 2880, 3840}, Case{640, 480, 1920}}) {
    EXPECT_EQ(recommended_proxy_long_edge(c.w, c.h), c.edge) << c.w << "x" << c.h;
  }
}

TEST(ScreenQuery, FailuresMapToTheirTexts) {
  {
    ScreenGuard none;
    EXPECT_EQ(detect_screen_resolution().error(), "Fenêtre principale non trouvée");
  }
  {
    ScreenGuard no_monitor(std::nullopt);
    EXPECT_EQ(detect_screen_resolution().error(), "Aucun moniteur détecté");
  }
  {
    // This guard is here for its destructor: the next line overwrites the query, and leaving the
    // scope removes the throwing one. Detection has to catch the exception and put its what() text
    // into the error.
    ScreenGuard g;
    set_primary_monitor_query([]() -> std::optional<ScreenSize> { throw std::runtime_error("display closed"); });
    EXPECT_EQ(detect_screen_resolution().error(), "Erreur détection moniteur: display closed");
  }
  {
    ScreenGuard g(ScreenSize{2560, 1440});
    auto r = detect_screen_resolution();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->width, 2560);
    EXPECT_EQ(r->height, 1440);
  }
}

// Detection on the three classes of monitor saves the recommended record.
TEST(ProxyRecommendation, DetectAndRecommendPerMonitorClass) {
  struct Case {
    int w, h;
    std::uint32_t edge;
  };
  for (auto c : {Case{1920, 1080, 1920}, Case{2560, 1440, 2560}, Case{3840, 2160, 3840}}) {
    SCOPED_TRACE(c.w);
    TempDir tmp;
    LogCapture logs;
    ScreenGuard screen(ScreenSize{c.w, c.h});
    fs::path dir = tmp / "ostrel";
    auto r = detect_and_recommend_proxy_settings(dir);
    ASSERT_TRUE(r) << r.error();
    ProxyConfig expected = recommended_proxy_config(static_cast<std::uint32_t>(c.w), static_cast<std::uint32_t>(c.h));
    EXPECT_EQ(*r, expected);
    EXPECT_EQ(r->proxy_max_size, c.edge);
    EXPECT_EQ(load_proxy_config(dir).value(), expected);
    EXPECT_TRUE(logs.contains(fmt::format("Détection écran: {}x{}, proxy recommandé: {}px", c.w, c.h, c.edge)));
  }
}

TEST(ProxyRecommendation, NoMainWindowFallsBackTo1920) {
  TempDir tmp;
  LogCapture logs;
  ScreenGuard none;
  auto r = detect_and_recommend_proxy_settings(tmp / "ostrel");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->proxy_max_size, 1920u);
  // The failure does not reach the caller: the fallback size goes into the record as if it had
  // been detected, and the log line is what tells the two apart.
  EXPECT_EQ(r->detected_screen_resolution, (std::array<std::uint32_t, 2>{1920, 1080}));
  EXPECT_TRUE(logs.contains("Détection écran échouée: Fenêtre principale non trouvée, fallback 1920x1080"));
}

TEST(ProxySettings, FirstUseDetectsAndSaves) {
  TempDir tmp;
  LogCapture logs;
  ScreenGuard screen(ScreenSize{2560, 1440});
  fs::path dir = tmp / "ostrel";

  // A plain load of a missing file returns the fixed defaults and writes nothing. The next call
  // relies on that: a file created here would make get_proxy_config skip its first-use detection.
  auto fixed = load_proxy_config(dir);
  ASSERT_TRUE(fixed);
  EXPECT_EQ(*fixed, fixed_proxy_defaults());
  EXPECT_FALSE(fs::exists(dir / "proxy_settings.json"));

  auto got = get_proxy_config(dir);
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(logs.contains("[ProxySettings] Première initialisation - détection automatique"));
  EXPECT_EQ(read_file(dir / "proxy_settings.json"),
            "{\n  \"preset\": \"balanced\",\n  \"proxyMaxSize\": 2560,\n  \"proxyQuality\": 85,\n"
            "  \"autoDetect\": true,\n  \"detectedScreenResolution\": [\n    2560,\n    1440\n  ],\n"
            "  \"exportSource\": \"auto\"\n}");

  // The file now exists, so a second call has to read it without detecting again; the log is
  // cleared because the line from the first call would still match.
  logs.clear();
  ASSERT_TRUE(get_proxy_config(dir));
  EXPECT_FALSE(logs.contains("Première initialisation"));
}

TEST(ProxySettings, StartupAlignmentTable) {
  struct Case {
    const char* name;
    std::optional<ProxyConfig> stored;
    ScreenSize screen;
    ProxyConfig expected;
    const char* alignment_line;  // nullptr: none expected
  };
  auto make = [](ProxyPreset p, std::uint32_t size, std::uint8_t q, bool autod, std::array<std::uint32_t, 2> screen,
                 ExportSourceMode src) {
    ProxyConfig c;
    c.preset = p;
    c.proxy_max_size = size;
    c.proxy_quality = q;
    c.auto_detect = autod;
    c.detected_screen_resolution = screen;
    c.export_source = src;
    return c;
  };
  using P = ProxyPreset;
  using S = ExportSourceMode;
  // A stored preset other than Custom is moved to Balanced at the size for the current screen,
  // while auto_detect and export_source survive: 3840px Q95 on a 1920x1080 screen becomes 1920px
  // Q85 with S::Proxy kept. A Custom record keeps its size and quality and takes just the new
  // screen resolution. No alignment line is logged for a custom record or one that already fits.
  const Case cases[] = {
      {"first launch", std::nullopt, {2560, 1440}, make(P::Balanced, 2560, 85, true, {2560, 1440}, S::Auto), nullptr},
      {"quality brought to balanced", make(P::Quality, 3840, 95, false, {3840, 2160}, S::Proxy), {1920, 1080},
       make(P::Balanced, 1920, 85, false, {1920, 1080}, S::Proxy),
       "[ProxySettings] Aperçus alignés sur l'écran 1920x1080 : 3840px Q95 → 1920px Q85"},
      {"custom kept", make(P::Custom, 1600, 70, false, {1, 1}, S::Auto), {3840, 2160},
       make(P::Custom, 1600, 70, false, {3840, 2160}, S::Auto), nullptr},
      {"already aligned", make(P::Balanced, 1920, 85, true, {1920, 1080}, S::Auto), {1920, 1080},
       make(P::Balanced, 1920, 85, true, {1920, 1080}, S::Auto), nullptr},
      {"performance on a 4K screen", make(P::Performance, 1920, 75, true, {1920, 1080}, S::Auto), {3840, 2160},
       make(P::Balanced, 3840, 85, true, {3840, 2160}, S::Auto),
       "[ProxySettings] Aperçus alignés sur l'écran 3840x2160 : 1920px Q75 → 3840px Q85"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    LogCapture logs;
    ScreenGuard screen(c.screen);
    fs::path dir = tmp / "ostrel";
    if (c.stored) { ASSERT_TRUE(save_proxy_config(dir, *c.stored)); }
    auto r = startup_align_proxy(dir);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.expected);
    EXPECT_EQ(load_proxy_config(dir).value(), c.expected);  // saved in every case
    if (c.alignment_line) {
      EXPECT_TRUE(logs.contains(c.alignment_line));
    } else {
      EXPECT_FALSE(logs.contains("Aperçus alignés"));
    }
    if (!c.stored) {
      EXPECT_TRUE(logs.contains("[ProxySettings] Premier lancement → proxy auto 2560px (écran 2560x1440)"));
    }
  }
}

TEST(ProxySettings, StartupAlignmentLeavesABrokenFileAlone) {
  TempDir tmp;
  LogCapture logs;
  ScreenGuard none;
  fs::path dir = tmp / "ostrel";
  write_file(dir / "proxy_settings.json", R"({"preset": "balanced", "proxyMaxSize": 1920, "proxyQuality": 85})");
  // The screen is looked up even though the load fails, hence the fallback line in the log. The
  // parse error is returned without saving anything, so the file stays byte for byte as it was,
  // and get_proxy_config refuses it as well and does not start over with a new record.
  auto r = startup_align_proxy(dir);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Erreur parsing config: missing field `autoDetect`")) << r.error();
  EXPECT_TRUE(logs.contains("[ProxySettings] Détection écran échouée: Fenêtre principale non trouvée, fallback 1920x1080"));
  EXPECT_EQ(read_file(dir / "proxy_settings.json"), R"({"preset": "balanced", "proxyMaxSize": 1920, "proxyQuality": 85})");
  EXPECT_FALSE(get_proxy_config(dir));
}

}  // namespace
}  // namespace ostrel::settings
