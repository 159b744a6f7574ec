// The answers too large for a reply, kept until the page that asked fetches
// them: each goes with its page (reloaded, or its window closed), a page's
// later answers stay, and none outlives its minute.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace ostrel::shell
