#pragma once
// HTTP requests made for the page (and by the updater) through libcurl:
// the response head first, then the body in chunks as it arrives, with
// cancellation at any point.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace ostrel::shell {

using FetchHeaders = std::vector<std::pair<std::string, std::string>>;

struct FetchRequest {
  std::string method = "GET";
  std::string url;
  FetchHeaders headers;
  std::optional<std::string> body;
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<std::string> proxy;     // proxy URL for every scheme
  std::optional<std::string> no_proxy;  // hosts that bypass it
  std::optional<long> max_redirections; // 0: redirects are not followed
};

struct FetchHead {
  int status = 0;
  std::string status_text;
  FetchHeaders headers;
  std::string url;  // after redirections
};

// Whether a URL matches one of the HTTP scope patterns ("http://*",
// "https://*:*", …): the scheme must be http or https.
bool url_in_scope(std::string_view url, const std::vector<std::string>& patterns);

class FetchOperation : public std::enable_shared_from_this<FetchOperation> {
 public:
  // Starts the transfer on a thread of its own.
  static std::shared_ptr<FetchOperation> start(FetchRequest request);
  ~FetchOperation();

  // Waits for the response head (after redirections) or the failure.
  Result<FetchHead> head();
  // Waits for the next chunk of the body; none at the end of the body.
  Result<std::optional<std::string>> next_chunk();
  // Reads the whole remaining body.
  Result<std::string> read_all();
  // Stops the transfer; waiting readers get "Requête annulée".
  void cancel();

 private:
  FetchOperation() = default;
  void run(FetchRequest request);
  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* self);
  static std::size_t on_body(char* data, std::size_t size, std::size_t n, void* self);
  static int on_progress(void* self, long long, long long, long long, long long);

  std::mutex mutex_;
  std::condition_variable cv_;
  FetchHead head_;
  bool head_ready_ = false;
  bool done_ = false;
  bool cancelled_ = false;
  std::optional<std::string> error_;
  std::deque<std::string> chunks_;
  std::size_t buffered_ = 0;
  void* curl_ = nullptr;
};

}  // namespace ostrel::shell
