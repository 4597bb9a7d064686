/*
 * Performs one blocking HTTPS GET and streams the body to the caller's sink. httpGet sets up a
 * libcurl handle and a Transfer on its stack; during curl_easy_perform libcurl calls onBody with
 * the pieces of the body and onProgress for cancellation, both on the calling thread. onBody
 * refuses a wrong status or an oversized body before the sink sees it and leaves the reason in the
 * Transfer, which httpGet reads first once the transfer ends. The checks after that cover what
 * onBody may not have seen, such as a response without a body.
 */
#include "service/update/http_get.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include "common/buildinfo.h"

namespace veltrune {
namespace {

// libcurl's global set-up is not thread-safe; run it once before the first handle.
void curlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  CURL* h = nullptr;
  const HttpSink* sink = nullptr;
  uint64_t limit = 0;
  // Bytes the sink has accepted; never above limit, so limit - got cannot wrap below zero.
  uint64_t got = 0;
  bool headChecked = false;
  std::optional<Error> stop;  // why the transfer was ended from here
};

long statusOf(CURL* h) {
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

curl_off_t declaredLength(CURL* h) {
  // Stays -1 when the server declares no length, which callers must test before the cast to
  // unsigned.
  curl_off_t len = -1;
  curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
  return len;
}

// Returning anything but n ends the transfer with CURLE_WRITE_ERROR; stop says why.
size_t onBody(char* data, size_t, size_t n, void* ctx) {
  auto& t = *static_cast<Transfer*>(ctx);
  if (!t.headChecked) {
    // The status and the declared length are known before the first byte of the body.
    t.headChecked = true;
    if (long status = statusOf(t.h); status != 200) {
      t.stop = Error(fmt::format("HTTP {}", status));
      return 0;
    }
    // An undeclared length passes here and is bounded piece by piece below.
    if (curl_off_t len = declaredLength(t.h); len >= 0 && static_cast<uint64_t>(len) > t.limit) {
      t.stop = Error("too large");
      return 0;
    }
  }
  // With a limit of 16384 and 16000 bytes taken, a piece of 384 passes and one of 385 is refused
  // whole, before the sink gets any of it.
  if (n > t.limit - t.got) {
    t.stop = Error("too large");
    return 0;
  }
  if (Result r = (*t.sink)(std::span<const char>(data, n)); !r) {
    t.stop = r.error();
    return 0;
  }
  t.got += n;
  return n;
}

int onProgress(void* cancel, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<OneShot*>(cancel)->isSet() ? 1 : 0;  // non-zero aborts the transfer
}

struct CurlFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

HttpClient updateClient() {
  curlOnce();
  HttpClient c;
  // A variable set to an empty value counts as unset.
  if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) c.caFile = f;
  if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) c.caPath = d;
  return c;
}

HttpSink memorySink(std::string& text) {
  // Holds text by reference, so the string must outlive the sink; after a failed transfer it keeps
  // the pieces already appended.
  return [&text](std::span<const char> piece) -> Result {
    text.append(piece.data(), piece.size());
    return {};
  };
}

Result httpGet(const HttpClient& client, const std::string& url, const HttpSink& sink,
               uint64_t limit) {
  curlOnce();
  std::unique_ptr<CURL, CurlFree> handle(curl_easy_init());
  if (!handle) return fail("curl: cannot create a handle");
  CURL* h = handle.get();

  // libcurl keeps only a pointer to this list, so it must live until the transfer is over.
  std::unique_ptr<curl_slist, CurlFree> headers(
      curl_slist_append(nullptr, "Cache-Control: no-cache"));
  const std::string agent = std::string("Veltrune/") + build::version;
  char errbuf[CURL_ERROR_SIZE] = {};
  Transfer t;
  t.h = h;
  t.sink = &sink;
  t.limit = limit;

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!client.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, client.caFile.c_str());
  if (!client.caPath.empty()) curl_easy_setopt(h, CURLOPT_CAPATH, client.caPath.c_str());
  curl_easy_setopt(h, CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_V4));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(client.connectTimeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(client.requestTimeout.count()));
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");  // "" keeps the environment's proxy out
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // no SIGALRM in a threaded service
  curl_easy_setopt(h, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);

  if (client.cancel != nullptr) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, client.cancel);
  }

  CURLcode rc = curl_easy_perform(h);
  // Comes before rc, which for a stop in onBody is just a write error and would hide the real
  // reason.
  if (t.stop) return std::unexpected(*t.stop);
  long status = statusOf(h);
  curl_off_t len = declaredLength(h);
  if (rc != CURLE_OK) {
    // curl notices a body cut short of its Content-Length itself.
    if (rc == CURLE_PARTIAL_FILE && status == 200) return fail("incomplete download");
    return fail(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
  }
  // Catches a bad status when no piece of a body reached onBody: a 302 without a body ends here as
  // "HTTP 302".
  if (status != 200) return fail(fmt::format("HTTP {}", status));
  if (len >= 0 && static_cast<uint64_t>(len) > limit) return fail("too large");
  if (len >= 0 && static_cast<uint64_t>(len) != t.got) return fail("incomplete download");
  return {};
}

}  // namespace veltrune
