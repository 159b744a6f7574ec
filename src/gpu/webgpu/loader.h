#pragma once
// Loading of the Dawn library at run time. The program starts and works
// without it (no GPU: the renderers fall back or report); when it is there,
// every entry point we call is resolved once for the process.
#include <optional>
#include <string>

#include "core/result.h"
#include "gpu/webgpu/webgpu.h"

namespace ostrel::webgpu {

struct Api {
#define OSTREL_WEBGPU_POINTER(name, ret, ...) ret (*name)(__VA_ARGS__) = nullptr;
  OSTREL_WEBGPU_FUNCTIONS(OSTREL_WEBGPU_POINTER)
#undef OSTREL_WEBGPU_POINTER
  std::string path;  // the file the functions come from
};

// The library's functions, loaded on the first call (thread-safe) and kept
// for the life of the process; or the reason it could not be loaded, which
// stays the answer too. The library is looked up, in this order, beside the
// running program (where the build copies it), at the path the build was
// configured with (-DOSTREL_WEBGPU_LIBRARY=), then by the dynamic loader's
// own search.
Result<const Api*> api();

// Whether the build left the library out on purpose
// (-DOSTREL_WEBGPU_LIBRARY=OFF).
bool left_out_on_purpose();

// The start-up check: nothing when the library is found (or left out on
// purpose), else the reason it is missing. A library file on one of the
// paths above is enough (it is not loaded here).
std::optional<std::string> missing_library();

// The file name of the library.
inline constexpr const char* kLibraryName = "libwebgpu_wrapper.so";

}  // namespace ostrel::webgpu
