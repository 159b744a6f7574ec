// Levels parameter paths of the edit-history replay.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "develop/levels.h"
#include "test_support.h"

namespace ostrel {
namespace {

using test::parse;
using Levels = std::optional<FrontendLevels>;
using Channel = FrontendLevelsChannel;

// The channel that changes nothing. A channel set from JSON null has to compare equal to it.
const Channel kIdentity{};

// Starts from a default channel, applies the change and then derives the flag, so an expected
// record carries the same `enabled` that the replay computes. Without that last step a correct
// result would differ from the expected one in the flag alone.
Channel enabled_with(auto&& change) {
  Channel c;
  change(c);
  levels::derive_enabled(c);
  return c;
}

// Each case applies one path to a copy of `before`, then checks both the return value and the
// whole record. A path under "levels" counts as handled even when its channel or field is unknown;
// starting from no record, such a path still leaves a default one behind.
TEST(LevelsPaths, Table) {
  struct Case {
    const char* name;
    Levels before;
    std::string path;
    const char* value;
    bool handled;
    Levels after;
  };
  FrontendLevels fresh;
  FrontendLevels rgb_black = fresh;
  // Paths carry black and white values on the 0 to 255 scale, while the record holds them from 0
  // to 1: "inBlack":10 is stored as 10/255, about 0.039.
  rgb_black.rgb = enabled_with([](Channel& c) { c.in_black = 10.0f / 255.0f; });
  FrontendLevels red_gamma2 = fresh;
  red_gamma2.red = enabled_with([](Channel& c) { c.in_gamma = 2.0f; });
  FrontendLevels red_gamma_low = fresh;
  // The lower gamma limit, 1/16. An input of 0 ends here, and an input of 20 ends at the upper
  // limit of 16; 2 lies between them and is stored unscaled.
  red_gamma_low.red = enabled_with([](Channel& c) { c.in_gamma = 0.0625f; });
  FrontendLevels red_gamma_high = fresh;
  red_gamma_high.red = enabled_with([](Channel& c) { c.in_gamma = 16.0f; });
  // A record that is not neutral, so a case can tell "kept" from "reset". Its flag is set by hand
  // to what derivation gives for an out_white of 0.5, hence the text value case, which derives
  // again, expects it unchanged.
  FrontendLevels some = fresh;
  some.blue.out_white = 0.5f;
  some.blue.enabled = true;

  const Case cases[] = {
      {"levels null", some, "levels", "null", true, std::nullopt},
      {"levels number", std::nullopt, "levels", "5", true, std::nullopt},
      {"levels array keeps", some, "levels", "[1]", true, some},
      {"levels object", some, "levels", R"({"rgb":{"inBlack":10}})", true, rgb_black},
      {"levels upper-case key", some, "levels", R"({"RGB":{"inBlack":10}})", true, fresh},
      {"channel null while absent", std::nullopt, "levels.red", "null", true, fresh},
      {"gamma 0", std::nullopt, "levels.red.inGamma", "0", true, red_gamma_low},
      {"gamma 20", std::nullopt, "levels.red.inGamma", "20", true, red_gamma_high},
      {"gamma 2", std::nullopt, "levels.red.inGamma", "2", true, red_gamma2},
      {"outWhite 300", std::nullopt, "levels.red.outWhite", "300", true, fresh},
      {"inBlack -5", std::nullopt, "levels.rgb.inBlack", "-5", true, fresh},
      {"inBlack text re-derives", some, "levels.blue.inBlack", R"("10")", true, some},
      {"unknown channel", std::nullopt, "levels.alpha.inBlack", "3", true, fresh},
      {"field with dots", std::nullopt, "levels.red.inBlack.more", "3", true, fresh},
      {"enabled is derived, not set", std::nullopt, "levels.red.enabled", "true", true, fresh},
      {"nothing after the dot", std::nullopt, "levels.", "3", true, fresh},
      {"channel object", std::nullopt, "levels.green", R"({"outBlack":51,"enabled":false})", true,
       [] {
         // 51/255 is 0.2. The input also says "enabled":false, yet the flag ends up true, because
         // it follows from out_black and not from the value sent.
         FrontendLevels l;
         l.green = enabled_with([](Channel& c) { c.out_black = 0.2f; });
         return l;
       }()},
      {"channel empty object", some, "levels.blue", "{}", true, fresh},
      {"too short", std::nullopt, "level", "1", false, std::nullopt},
      {"letter after levels", std::nullopt, "levelsX", "1", false, std::nullopt},
      {"capital L", std::nullopt, "Levels.red", "1", false, std::nullopt},
      {"another path", some, "brightness", "1", false, some},
      {"huge number ignored", std::nullopt, "levels.red.inWhite", "1e39", true, fresh},
  };
  for (const auto& c : cases) {
    Levels l = c.before;
    EXPECT_EQ(levels::apply_path(l, c.path, parse(c.value)), c.handled) << c.name;
    // Compared for unhandled paths too: they must leave the record as it was, absent or filled.
    EXPECT_EQ(l, c.after) << c.name;
  }
}

// Follows the flag through two edits of one field: 200 moves the channel off the identity and
// turns it on, 255 maps back to 1.0 and turns it off again.
TEST(LevelsPaths, DerivedEnabled) {
  Levels l;
  levels::apply_path(l, "levels.red.outWhite", parse("200"));
  EXPECT_TRUE(l->red.enabled);
  EXPECT_FLOAT_EQ(l->red.out_white, 200.0f / 255.0f);
  levels::apply_path(l, "levels.red.outWhite", parse("255"));
  EXPECT_FALSE(l->red.enabled);
  Channel c;
  // 127.5/255 is exactly 0.5, so the next check can ask for strict equality.
  levels::set_field(c, "inWhite", parse("127.5"));
  EXPECT_EQ(c.in_white, 0.5f);
  EXPECT_FALSE(c.enabled);  // set_field does not derive
  levels::set_channel(c, parse("null"));
  EXPECT_EQ(c, kIdentity);
}

}  // namespace
}  // namespace ostrel
