#include "base/http_client.h"

#include <dlfcn.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

// Only the types and constants: the functions come from loadCurl() below.
#include <curl/curl.h>

#include "base/text.h"
#include "base/url.h"

namespace tolvo::base {
namespace {

using namespace std::chrono_literals;

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// "Post", "Get": how our messages (and the Go services we talk to) name a method.
std::string methodWord(std::string_view method) {
  std::string word(method.empty() ? "GET" : method);
  for (size_t i = 0; i < word.size(); ++i) {
    auto c = static_cast<unsigned char>(word[i]);
    word[i] = static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return word;
}

// curl says "Could not resolve host: x"; our causes start in lower case like the rest.
std::string lowerFirst(std::string text) {
  if (text.size() >= 2 && std::isupper(static_cast<unsigned char>(text[0])) &&
      !std::isupper(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

// libcurl is loaded on the first request, not at process start: with its many dependencies it
// would otherwise cost every command, even `--help`, more time at start than all the rest.
struct CurlApi {
  CURLcode (*globalInit)(long);
  CURL* (*easyInit)();
  void (*easyCleanup)(CURL*);
  CURLcode (*easySetopt)(CURL*, CURLoption, ...);
  CURLcode (*easyGetinfo)(CURL*, CURLINFO, ...);
  const char* (*easyStrerror)(CURLcode);
  CURLM* (*multiInit)();
  CURLMcode (*multiCleanup)(CURLM*);
  CURLMcode (*multiAddHandle)(CURLM*, CURL*);
  CURLMcode (*multiRemoveHandle)(CURLM*, CURL*);
  CURLMcode (*multiPerform)(CURLM*, int*);
  CURLMcode (*multiPoll)(CURLM*, curl_waitfd[], unsigned int, int, int*);
  CURLMcode (*multiWakeup)(CURLM*);
  CURLMsg* (*multiInfoRead)(CURLM*, int*);
  const char* (*multiStrerror)(CURLMcode);
  curl_slist* (*slistAppend)(curl_slist*, const char*);
  void (*slistFreeAll)(curl_slist*);
};

constexpr const char* kCurlLibrary = "libcurl.so.4";

// The loaded library, or why it could not be loaded. Loading and curl_global_init (which is not
// thread-safe) run exactly once, whichever thread sends first.
const Result<CurlApi>& loadCurl() {
  static std::once_flag once;
  static Result<CurlApi> api = fail("libcurl not loaded");
  std::call_once(once, [] {
    void* lib = dlopen(kCurlLibrary, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      const char* why = dlerror();
      api = failf("loading libcurl failed: {}", why != nullptr ? why : kCurlLibrary);
      return;
    }
    CurlApi loaded{};
    std::string missing;
    auto resolve = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
      if (fn == nullptr && missing.empty()) missing = name;
    };
    resolve(loaded.globalInit, "curl_global_init");
    resolve(loaded.easyInit, "curl_easy_init");
    resolve(loaded.easyCleanup, "curl_easy_cleanup");
    resolve(loaded.easySetopt, "curl_easy_setopt");
    resolve(loaded.easyGetinfo, "curl_easy_getinfo");
    resolve(loaded.easyStrerror, "curl_easy_strerror");
    resolve(loaded.multiInit, "curl_multi_init");
    resolve(loaded.multiCleanup, "curl_multi_cleanup");
    resolve(loaded.multiAddHandle, "curl_multi_add_handle");
    resolve(loaded.multiRemoveHandle, "curl_multi_remove_handle");
    resolve(loaded.multiPerform, "curl_multi_perform");
    resolve(loaded.multiPoll, "curl_multi_poll");
    resolve(loaded.multiWakeup, "curl_multi_wakeup");
    resolve(loaded.multiInfoRead, "curl_multi_info_read");
    resolve(loaded.multiStrerror, "curl_multi_strerror");
    resolve(loaded.slistAppend, "curl_slist_append");
    resolve(loaded.slistFreeAll, "curl_slist_free_all");
    // The library stays loaded for the life of the process, like a linked one would.
    if (!missing.empty()) {
      api = failf("loading libcurl failed: {} has no {}", kCurlLibrary, missing);
    } else if (loaded.globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      api = fail("initialising libcurl failed");
    } else {
      api = loaded;
    }
  });
  return api;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* headers = static_cast<HttpHeaders*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new response begins (after a redirect): only the final one's headers count.
    headers->clear();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    headers->emplace_back(std::string(trimSpace(line.substr(0, colon))),
                          std::string(trimSpace(line.substr(colon + 1))));
  }
  return size * count;
}

struct CurlHandles {
  const CurlApi& api;
  CURL* easy = api.easyInit();
  CURLM* multi = api.multiInit();
  curl_slist* headers = nullptr;
  bool added = false;

  explicit CurlHandles(const CurlApi& loaded) : api(loaded) {}
  ~CurlHandles() {
    if (added) api.multiRemoveHandle(multi, easy);
    if (multi) api.multiCleanup(multi);
    if (easy) api.easyCleanup(easy);
    api.slistFreeAll(headers);
  }
  bool add(const std::string& line) {
    curl_slist* next = api.slistAppend(headers, line.c_str());
    if (next == nullptr) return false;
    headers = next;
    return true;
  }
};

}  // namespace

std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalFold(key, name)) return value;
  }
  return "";
}

HttpClient::HttpClient(std::chrono::nanoseconds timeout) : timeout_(timeout) {}

Result<HttpResponse> HttpClient::send(const HttpRequest& request, std::stop_token stop) const {
  const std::string context = methodWord(request.method) + " " + quote(request.url);
  const auto& loaded = loadCurl();
  if (!loaded) return failWrap(context, loaded.error());
  const CurlApi& api = *loaded;
  CurlHandles curl(api);
  if (curl.easy == nullptr || curl.multi == nullptr) {
    return failWrap(context, Error("creating a curl handle failed"));
  }
  CURL* h = curl.easy;
  HttpResponse response;
  char errorText[CURL_ERROR_SIZE] = {};

  api.easySetopt(h, CURLOPT_URL, request.url.c_str());
  api.easySetopt(h, CURLOPT_NOSIGNAL, 1L);  // we run on many threads
  api.easySetopt(h, CURLOPT_ERRORBUFFER, errorText);
  api.easySetopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A request that starts over TLS never continues in the clear: a redirect from https to http
  // would send the request (and its body) unencrypted.
  const auto target = parseURL(request.url);
  const bool tls = target && target->scheme == "https";
  api.easySetopt(h, CURLOPT_REDIR_PROTOCOLS_STR, tls ? "https" : "http,https");
  api.easySetopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  api.easySetopt(h, CURLOPT_MAXREDIRS, 10L);
  api.easySetopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  api.easySetopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // The same variables OpenSSL-based tools read, so a test (or a site) can bring its own roots.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    api.easySetopt(h, CURLOPT_CAINFO, file);
  }
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') {
    api.easySetopt(h, CURLOPT_CAPATH, dir);
  }
  if (timeout_ > 0ns) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout_).count();
    api.easySetopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(ms));
  }
  api.easySetopt(h, CURLOPT_WRITEFUNCTION, onBody);
  api.easySetopt(h, CURLOPT_WRITEDATA, &response.body);
  api.easySetopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  api.easySetopt(h, CURLOPT_HEADERDATA, &response.headers);

  const std::string method = request.method.empty() ? "GET" : request.method;
  // Like Go, POST, PUT and PATCH always carry a body (maybe "Content-Length: 0").
  const bool withBody = !request.body.empty() || method == "POST" || method == "PUT" ||
                        method == "PATCH";
  if (method == "HEAD") {
    api.easySetopt(h, CURLOPT_NOBODY, 1L);
  } else if (withBody) {
    api.easySetopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    api.easySetopt(h, CURLOPT_POSTFIELDS, request.body.data());
    // A plain POST stays curl's own so redirects turn it into GET the usual way.
    if (method != "POST") api.easySetopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method != "GET") {
    api.easySetopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  bool ok = curl.add("Expect:");  // no 100-continue round trip before large bodies
  bool hasContentType = false;
  for (const auto& [name, value] : request.headers) {
    hasContentType = hasContentType || equalFold(name, "Content-Type");
    // "Name;" is curl's way to send a header with an empty value.
    ok = ok && curl.add(value.empty() ? name + ";" : name + ": " + value);
  }
  // Without this curl labels every body as a form.
  if (withBody && !hasContentType) ok = ok && curl.add("Content-Type:");
  if (!ok) return failWrap(context, Error("building the request headers failed"));
  api.easySetopt(h, CURLOPT_HTTPHEADER, curl.headers);

  if (api.multiAddHandle(curl.multi, h) != CURLM_OK) {
    return failWrap(context, Error("starting the request failed"));
  }
  curl.added = true;

  // The multi interface lets a stop request wake the wait at once instead of at curl's next
  // progress tick, which can be a second away while nothing arrives.
  std::atomic<bool> cancelled = false;
  bool finished = false;
  CURLMcode mc = CURLM_OK;
  {
    std::stop_callback onStop(stop, [&] {
      cancelled = true;
      api.multiWakeup(curl.multi);
    });
    int running = 1;
    while (!cancelled) {
      mc = api.multiPerform(curl.multi, &running);
      finished = running == 0;
      if (mc != CURLM_OK || finished) break;
      mc = api.multiPoll(curl.multi, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) break;
    }
  }
  if (cancelled && !finished) return failWrap(context, Error("request cancelled"));
  if (mc != CURLM_OK) return failWrap(context, Error(lowerFirst(api.multiStrerror(mc))));

  CURLcode code = CURLE_OK;
  int queued = 0;
  while (CURLMsg* msg = api.multiInfoRead(curl.multi, &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) code = msg->data.result;
  }
  if (code == CURLE_OPERATION_TIMEDOUT && timeout_ > 0ns) {
    auto limit = std::chrono::ceil<std::chrono::milliseconds>(timeout_);
    return failWrap(context, Error("request timed out after " + formatDuration(limit)));
  }
  if (code != CURLE_OK) {
    std::string cause = errorText[0] != '\0' ? errorText : api.easyStrerror(code);
    return failWrap(context, Error(lowerFirst(std::string(trimSpace(cause)))));
  }
  long status = 0;
  api.easyGetinfo(h, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<int>(status);
  return response;
}

Result<HttpResponse> HttpClient::get(const std::string& url, HttpHeaders headers) const {
  return send(HttpRequest{"GET", url, std::move(headers), ""});
}

Result<HttpResponse> HttpClient::postJSON(const std::string& url, std::string body,
                                          HttpHeaders headers) const {
  headers.emplace_back("Content-Type", "application/json");
  return send(HttpRequest{"POST", url, std::move(headers), std::move(body)});
}

HttpClient& sharedHttpClient() {
  static HttpClient client;
  return client;
}

}  // namespace tolvo::base
