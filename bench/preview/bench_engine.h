#pragma once
// The preview benches' engine: a generated proxy (made once, kept in the
// temporary folder) set as the source of the pane "bench" and resident
// before anything is timed. The program ends if it cannot be had.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "preview/engine.h"

namespace ostrel::preview::bench {

inline std::unique_ptr<Engine> engine_on_proxy(const std::shared_ptr<Channel>& channel, const std::string& folder,
                                               const std::string& name, std::uint32_t w, std::uint32_t h,
                                               int quality) {
  const auto dir = std::filesystem::temp_directory_path() / folder;
  std::filesystem::create_directories(dir);
  const auto proxy = dir / name;
  if (!std::filesystem::exists(proxy)) {
    std::string cmd = "convert -size " + std::to_string(w) + "x" + std::to_string(h) + " plasma:fractal -seed 7 -quality " +
                      std::to_string(quality) + " " + proxy.string();
    if (std::system(cmd.c_str()) != 0) std::exit(1);
  }
  auto engine = std::make_unique<Engine>(EngineHooks{}, channel, 3072ull << 20);
  auto p = std::make_shared<std::promise<Result<SourceInfo>>>();
  auto info = p->get_future();
  (void)channel->send(msg::SetSource{p, "bench", "photo", proxy.string(), std::nullopt, 1});
  engine->step(std::chrono::milliseconds(0));
  while (engine->pending_decodes() > 0) engine->step(std::chrono::milliseconds(50));
  if (!info.get()) std::exit(1);
  return engine;
}

}  // namespace ostrel::preview::bench
