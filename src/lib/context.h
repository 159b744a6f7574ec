#pragma once
// The application context: configuration, window definitions and the
// embedded front-end files. Built once, on a thread of its own, before the
// shell starts.
#include <string>
#include <vector>

namespace ostrel {

struct WindowDefinition {
  std::string label;
  std::string url;
  int width = 0;
  int height = 0;
  bool visible = true;
};

struct ApplicationContext {
  std::string product_identifier;
  std::string deep_link_scheme;
  std::vector<WindowDefinition> windows;
};

// Throws when the context cannot be built (a defect of the build itself).
ApplicationContext build_application_context();

}  // namespace ostrel
