// The answers too large for a reply, kept until the page that asked fetches
// them: each goes with its page (reloaded, or its window closed), a page's
// later answers stay, and none outlives its minute.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "shell/parked_answers.h"

namespace ostrel::shell {
namespace {

TEST(ParkedAnswers, AnAnswerGoesWithThePageThatAsked) {
  ParkedAnswers parked;
  const std::string big(40u << 20, 'x');
  const auto old_page = parked.park("main", 1, big);
  const auto other_window = parked.park("splash", 1, "autre fenêtre");
  const auto next_page = parked.park("main", 2, "page suivante");
  ASSERT_EQ(parked.count(), 3u);

  // Page 1 of "main" was reloaded: its answer goes at once, not at the next park.
  EXPECT_EQ(parked.drop_page("main", 1), big.size());
  EXPECT_EQ(parked.count(), 2u);
  EXPECT_EQ(parked.bytes(), std::string("autre fenêtre").size() + std::string("page suivante").size());
  EXPECT_EQ(parked.unpark(old_page), std::nullopt);
  EXPECT_EQ(parked.unpark(next_page), "page suivante");
  EXPECT_EQ(parked.unpark(next_page), std::nullopt);  // handed over once

  // A closed window takes every answer of its pages.
  parked.park("splash", 7, "encore");
  EXPECT_EQ(parked.drop_window("splash"), std::string("autre fenêtre").size() + std::string("encore").size());
  EXPECT_EQ(parked.unpark(other_window), std::nullopt);
  EXPECT_EQ(parked.count(), 0u);
  EXPECT_EQ(parked.drop_page("main", 9), 0u);
}

TEST(ParkedAnswers, AnUnfetchedAnswerGoesAfterAMinute) {
  ParkedAnswers parked;
  const auto start = ParkedAnswers::Clock::now();
  const auto early = parked.park("main", 1, "tôt", start);
  const auto late = parked.park("main", 1, "tard", start + std::chrono::seconds(30));
  parked.park("main", 1, "bien plus tard", start + ParkedAnswers::kKeepFor + std::chrono::seconds(1));
  EXPECT_EQ(parked.unpark(early), std::nullopt);
  EXPECT_EQ(parked.unpark(late), "tard");
  EXPECT_NE(early, late);
  EXPECT_EQ(early.size(), 32u);
}

// A window closed and opened again under its label shows pages no window
// showed before, in this desktop or another of the process: a late answer
// or a parked one of the closed window's page never matches them.
TEST(PageNumbers, AReopenedWindowShowsPagesNoWindowShowedBefore) {
  PageNumbers pages;
  std::set<std::uint64_t> shown;
  EXPECT_EQ(pages.now("splashscreen"), 0u);
  for (int opening = 0; opening < 3; ++opening) {
    SCOPED_TRACE("opening " + std::to_string(opening));
    for (int load = 0; load < 2; ++load) {  // its first page, then a reload
      const auto page = pages.next("splashscreen");
      EXPECT_NE(page, 0u);
      EXPECT_TRUE(shown.insert(page).second) << page;
      EXPECT_EQ(pages.now("splashscreen"), page);
    }
    const auto main = pages.next("main");
    EXPECT_TRUE(shown.insert(main).second) << main;
    pages.close("splashscreen");
    EXPECT_EQ(pages.now("splashscreen"), 0u);
    EXPECT_EQ(pages.now("main"), main);
  }
  PageNumbers next_desktop;
  EXPECT_TRUE(shown.insert(next_desktop.next("splashscreen")).second);
}

}  // namespace
}  // namespace ostrel::shell
