#pragma once
// Very large answers of the command channel, kept by a random token until
// the page that asked fetches them (/__answer/<token> of the application
// scheme). Each belongs to the page of one window, as loaded when it was
// asked: a page that goes (reloaded, sent elsewhere, its window closed)
// never fetches its answers, so they go with it instead of holding their
// memory until the next one is parked. An answer left unfetched goes after
// a minute too.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::shell {

class ParkedAnswers {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kKeepFor{60};

  // Keeps `text` for the page `page` of the window `label`; answers its token.
  std::string park(std::string_view label, std::uint64_t page, std::string text, Clock::time_point now = Clock::now());
  // The answer of `token`, handed over once.
  std::optional<std::string> unpark(std::string_view token);
  // The page `page` of the window `label` went: its answers go with it (and
  // those of its earlier pages). Answers the bytes let go.
  std::size_t drop_page(std::string_view label, std::uint64_t page);
  // The window `label` went: every answer of its pages goes.
  std::size_t drop_window(std::string_view label);

  std::size_t count() const;
  std::size_t bytes() const;

 private:
  struct Parked {
    std::string label;
    std::uint64_t page = 0;
    std::string text;
    Clock::time_point at;
  };
  template <class Pred>
  std::size_t drop_if(Pred pred);

  mutable std::mutex mutex_;
  std::map<std::string, Parked, std::less<>> parked_;
};

// The page each window shows, numbered across the process (main thread):
// every page that starts loading, in any window of any desktop, gets a
// number no page had before. An answer belongs to the page that asked, so
// one of a window that closed never reaches a window opened again under
// its label, whose pages would otherwise be counted again from the start.
class PageNumbers {
 public:
  // The page the window `label` shows now; 0 (no page's number) before its
  // first page starts loading and once it closed.
  std::uint64_t now(std::string_view label) const;
  // A page starts loading in the window `label`: its number.
  std::uint64_t next(std::string_view label);
  // The window `label` closed.
  void close(std::string_view label);

 private:
  static inline std::atomic<std::uint64_t> last_{0};
  std::map<std::string, std::uint64_t, std::less<>> pages_;
};

}  // namespace ostrel::shell
