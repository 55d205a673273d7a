// The one HTTP client of the program, over libcurl (loaded on the first request). Every peer
// (relay, Forgejo, Matrix, Loki...) is reached through it, so time limits, TLS trust and error
// texts behave the same everywhere.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tolvo::base {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;  // empty means GET
  std::string url;
  HttpHeaders headers;
  std::string body;
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;  // of the final response after redirects, in arrival order
  std::string body;

  // The first header with this name (compared without case), "" if there is none.
  std::string header(std::string_view name) const;
};

// Sends requests and reads the whole answer. Redirects are followed (at most 10), TLS is verified
// against the system roots or the files named by SSL_CERT_FILE / SSL_CERT_DIR. A status outside
// 2xx is an answer, not an error; errors are transport failures and read like
// `Post "http://host/x": <cause>`. Safe to use from many threads at once.
class HttpClient {
 public:
  // `timeout` limits each request as a whole (connecting, sending, reading); zero means no limit.
  explicit HttpClient(std::chrono::nanoseconds timeout = {});

  // When `stop` is requested while the request runs, it ends promptly with "request cancelled".
  Result<HttpResponse> send(const HttpRequest& request, std::stop_token stop = {}) const;
  Result<HttpResponse> get(const std::string& url, HttpHeaders headers = {}) const;
  // Sends `body` with Content-Type: application/json.
  Result<HttpResponse> postJSON(const std::string& url, std::string body,
                                HttpHeaders headers = {}) const;

  std::chrono::nanoseconds timeout() const { return timeout_; }

 private:
  std::chrono::nanoseconds timeout_;
};

// The process-wide client without a time limit.
HttpClient& sharedHttpClient();

}  // namespace tolvo::base
