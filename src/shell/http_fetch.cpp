/*
 * Runs an HTTP transfer with libcurl on a detached thread and hands the answer to readers on other
 * threads. start() launches run(), whose libcurl callbacks store the head and queue body chunks;
 * head(), next_chunk() and read_all() wait for them. The two sides share the head, the queue and
 * the state flags under one mutex, and one condition variable signals changes in both directions.
 * When the queue is full the callback blocks, which slows the transfer to the reader's pace.
 * url_in_scope() is separate: a caller has to ask it before start(), which does no scope check
 * itself.
 */
#include "shell/http_fetch.h"

#include <curl/curl.h>

#include <thread>

#include <fmt/core.h>

namespace ostrel::shell {

namespace {

// 8 MiB. The limit is tested before a chunk is queued, so the queue can exceed it by one chunk.
constexpr std::size_t kMaxBuffered = 8u << 20;

// curl_global_init() must not race with other libcurl use, so it runs once, before a transfer
// thread exists.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Greedy match that remembers only the last star. With "a*c" and "abcc", the star first takes
// nothing, then "b"; the "c" matches too early, so the star grows to "bc" and the last "c" ends
// the match.
bool wildcard_match(std::string_view pat, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pat.size() && (pat[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pat.size() && pat[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      // Mismatch after a star: let it take one more character and retry the rest of the pattern
      // from there.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  return p == pat.size();
}

}  // namespace

bool url_in_scope(std::string_view url, const std::vector<std::string>& patterns) {
  std::string l = lower(url.substr(0, url.find("://") == std::string_view::npos ? 0 : url.find("://") + 3));
  if (l != "http://" && l != "https://") return false;
  std::string normalised = l + std::string(url.substr(l.size()));
  for (const auto& p : patterns)
    if (wildcard_match(p, normalised)) return true;
  return false;
}

std::shared_ptr<FetchOperation> FetchOperation::start(FetchRequest request) {
  global_init();
  // The constructor is private, which rules out make_shared. The thread's copy of the pointer
  // keeps the object alive until run() returns, so dropping the returned pointer does not stop the
  // transfer; cancel() does.
  std::shared_ptr<FetchOperation> op(new FetchOperation());
  std::thread([op, request = std::move(request)]() mutable { op->run(std::move(request)); }).detach();
  return op;
}

FetchOperation::~FetchOperation() = default;

std::size_t FetchOperation::on_header(char* data, std::size_t size, std::size_t n, void* self) {
  auto* op = static_cast<FetchOperation*>(self);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  std::lock_guard lk(op->mutex_);
  // Returning a count other than the one received makes libcurl abort the transfer.
  if (op->cancelled_) return 0;
  if (line.starts_with("HTTP/")) {
    // A new response (after a redirection or an interim answer) starts over.
    op->head_.headers.clear();
    // The text follows the second space: "HTTP/1.1 404 Not Found" gives "Not Found". HTTP/2 sends
    // no such text, so it stays empty.
    auto sp = line.find(' ');
    auto sp2 = sp == std::string_view::npos ? sp : line.find(' ', sp + 1);
    op->head_.status_text = sp2 == std::string_view::npos ? std::string() : std::string(line.substr(sp2 + 1));
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    // Repeated headers such as Set-Cookie stay separate entries, in the order received.
    op->head_.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * n;
}

std::size_t FetchOperation::on_body(char* data, std::size_t size, std::size_t n, void* self) {
  auto* op = static_cast<FetchOperation*>(self);
  std::unique_lock lk(op->mutex_);
  // libcurl does not deliver the bodies of redirections it follows, so the first body bytes belong
  // to the final response and its head can be published. A response without a body gets its head
  // at the end of run().
  if (!op->head_ready_) {
    long code = 0;
    char* eff = nullptr;
    curl_easy_getinfo(static_cast<CURL*>(op->curl_), CURLINFO_RESPONSE_CODE, &code);
    curl_easy_getinfo(static_cast<CURL*>(op->curl_), CURLINFO_EFFECTIVE_URL, &eff);
    op->head_.status = static_cast<int>(code);
    if (eff) op->head_.url = eff;
    op->head_ready_ = true;
    op->cv_.notify_all();
  }
  // Hold the transfer while the reader is far behind.
  op->cv_.wait(lk, [op] { return op->cancelled_ || op->buffered_ < kMaxBuffered; });
  // Checked again after the wait, because cancel() is one of the two things that end it.
  if (op->cancelled_) return 0;
  op->chunks_.emplace_back(data, size * n);
  op->buffered_ += size * n;
  op->cv_.notify_all();
  return size * n;
}

// A nonzero result aborts the transfer. libcurl also calls this while nothing arrives, so cancel()
// works during a slow connection or a silent server.
int FetchOperation::on_progress(void* self, long long, long long, long long, long long) {
  auto* op = static_cast<FetchOperation*>(self);
  std::lock_guard lk(op->mutex_);
  return op->cancelled_ ? 1 : 0;
}

void FetchOperation::run(FetchRequest request) {
  CURL* curl = curl_easy_init();
  if (!curl) {
    std::lock_guard lk(mutex_);
    error_ = "Échec de la requête HTTP: initialisation impossible";
    done_ = true;
    cv_.notify_all();
    return;
  }
  curl_ = curl;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  for (const auto& [k, v] : request.headers) headers = curl_slist_append(headers, fmt::format("{}: {}", k, v).c_str());
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  // This replaces only the method's name and holds across redirections. HEAD also needs NOBODY, or
  // libcurl would wait for a body.
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (request.method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  if (request.body) {
    // The explicit size lets the body contain zero bytes. libcurl does not copy POSTFIELDS, so
    // `request` must outlive the transfer.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  long redirs = request.max_redirections.value_or(20);
  // With 0, a 3xx answer is returned to the caller as the response.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, redirs > 0 ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, redirs);
  if (request.connect_timeout)
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout->count()));
  if (request.proxy) curl_easy_setopt(curl, CURLOPT_PROXY, request.proxy->c_str());
  if (request.no_proxy) curl_easy_setopt(curl, CURLOPT_NOPROXY, request.no_proxy->c_str());
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  // Keeps libcurl from using signals for timeouts, which is unsafe in a process with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &FetchOperation::on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &FetchOperation::on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
  // Without this libcurl does not call the progress function.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &FetchOperation::on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
  CURLcode rc = curl_easy_perform(curl);
  long code = 0;
  char* eff = nullptr;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &eff);
  {
    std::lock_guard lk(mutex_);
    // Tested first because a cancelled transfer also ends with a libcurl error code.
    if (cancelled_) {
      error_ = "Requête annulée";
    } else if (rc != CURLE_OK) {
      error_ = fmt::format("Échec de la requête HTTP {}: {}", request.url, errbuf[0] ? errbuf : curl_easy_strerror(rc));
    }
    if (!head_ready_ && !error_) {
      head_.status = static_cast<int>(code);
      if (eff) head_.url = eff;
      head_ready_ = true;
    }
    // Set in the same locked section as the error and the head, so a reader woken by it sees the
    // final state.
    done_ = true;
    curl_ = nullptr;
    cv_.notify_all();
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
}

Result<FetchHead> FetchOperation::head() {
  std::unique_lock lk(mutex_);
  cv_.wait(lk, [this] { return head_ready_ || done_; });
  // A failure after the head was published is not reported here; next_chunk() returns it.
  if (!head_ready_) return fail(error_.value_or("Requête annulée"));
  return head_;
}

Result<std::optional<std::string>> FetchOperation::next_chunk() {
  std::unique_lock lk(mutex_);
  cv_.wait(lk, [this] { return !chunks_.empty() || done_ || cancelled_; });
  // Queued chunks go out first, even after a failure or cancel(); only an empty queue reveals the
  // error or the end.
  if (!chunks_.empty()) {
    std::string c = std::move(chunks_.front());
    chunks_.pop_front();
    buffered_ -= c.size();
    // Wakes on_body() if it is holding the transfer on a full queue.
    cv_.notify_all();
    return std::optional<std::string>(std::move(c));
  }
  if (cancelled_) return fail("Requête annulée");
  if (error_) return fail(*error_);
  return std::optional<std::string>();
}

Result<std::string> FetchOperation::read_all() {
  std::string out;
  for (;;) {
    OSTREL_TRY(auto chunk, next_chunk());
    if (!chunk) return out;
    out += *chunk;
  }
}

// Only sets the flag and wakes waiters, without waiting for the thread. next_chunk() returns at
// once, while a head() still waiting returns when run() has finished.
void FetchOperation::cancel() {
  std::lock_guard lk(mutex_);
  cancelled_ = true;
  cv_.notify_all();
}

}  // namespace ostrel::shell
