/*
 * Fetches one URL with libcurl, blocking the caller until there is a body or an error. get() runs
 * a single easy handle inside a multi handle of its own, so that the end of the caller's context
 * can interrupt the wait. The two callbacks work on one Transfer on get()'s stack: they gather the
 * body, note the status and may stop the transfer early. Afterwards get() tells such a deliberate
 * stop from a real transport failure.
 */
#include "update/http.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "version/version.h"

namespace tarnu::update {
namespace {

constexpr long kMaxRedirects = 10;
// Longest single wait in the poll; after it the loop looks at ctx again even if no wakeup came.
constexpr int kPollMillis = 1000;
constexpr long kStatusOK = 200;

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

// What the callbacks of one transfer share.
struct Transfer {
  CURL* easy = nullptr;
  const core::Context* ctx = nullptr;
  std::size_t limit = 0;
  std::string body;
  long status = 0;
  bool cut = false;
};

// Returning anything but the length offered makes curl end with CURLE_WRITE_ERROR, which get()
// interprets. With limit 10, 8 bytes held and 5 arriving, room is 2: two are kept and cut is set.
// A body of exactly 10 bytes is not a cut.
std::size_t onData(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t length = size * count;
  if (t->status == 0) curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &t->status);
  // A failure status is reported as such; its body is of no use.
  if (t->status != kStatusOK) return 0;
  // Cannot wrap below zero, because the body never grows past the limit.
  std::size_t room = t->limit - t->body.size();
  if (length > room) {
    t->body.append(data, room);
    t->cut = true;
    return 0;  // ends the transfer; the cut is not an error
  }
  t->body.append(data, length);
  return length;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->done() ? 1 : 0;
}

void initOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string requestError(const std::string& url, const std::string& why) {
  return "Get " + core::quote(url) + ": " + why;
}

void configure(CURL* easy, const std::string& url, Transfer& t, char* errors) {
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(kRequestTimeout).count()));
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  static const std::string agent = std::string("tarnu-fernwartung/") + version::kVersion;
  curl_easy_setopt(easy, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onData);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
  // Progress reports are off by default; without this, onProgress would never be called.
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errors);
}

}  // namespace

core::Result<std::string> get(const core::ContextPtr& ctx, const std::string& url,
                              std::size_t limit) {
  if (auto err = ctx->err()) return core::fail(requestError(url, err->message));
  initOnce();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return core::fail(requestError(url, "cannot create a request"));

  Transfer t{.easy = easy.get(), .ctx = ctx.get(), .limit = limit};
  char errors[CURL_ERROR_SIZE] = {};
  configure(easy.get(), url, t, errors);
  curl_multi_add_handle(multi.get(), easy.get());

  CURLcode result = CURLE_OK;
  {
    // Wakes the poll below the moment the caller's context ends.
    CURLM* m = multi.get();
    auto wake = ctx->onCancel([m] { curl_multi_wakeup(m); });
    // Starts at 1 so that a loop left before curl reports the end counts as unfinished.
    int running = 1;
    while (!ctx->done()) {
      if (curl_multi_perform(multi.get(), &running) != CURLM_OK) break;
      if (running == 0) break;
      curl_multi_poll(multi.get(), nullptr, 0, kPollMillis, nullptr);
    }
    int left = 0;
    // The multi interface hands over the transfer's own result only through this queue.
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
      if (msg->msg == CURLMSG_DONE) result = msg->data.result;
    }
    // A loop broken off by a multi error leaves no finished message, and result would still read
    // CURLE_OK.
    if (running != 0 && !ctx->done()) result = CURLE_FAILED_INIT;
  }
  curl_multi_remove_handle(multi.get(), easy.get());

  if (auto err = ctx->err()) return core::fail(requestError(url, err->message));
  // Asked for again because onData does not run for an empty body, which leaves t.status at 0.
  long status = 0;
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
  bool stoppedByUs = result == CURLE_WRITE_ERROR && (t.cut || t.status != kStatusOK);
  if (result == CURLE_OK || stoppedByUs) {
    if (status != kStatusOK) return core::fail(url + ": HTTP " + std::to_string(status));
    return std::move(t.body);
  }
  std::string why = errors[0] ? errors : curl_easy_strerror(result);
  return core::fail(requestError(url, why));
}

}  // namespace tarnu::update
