// An HTTP peer for tests: answers each registered path as told and records every request, so a
// test can check method, path, headers and body byte for byte.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/http_server.h"

namespace tolvo::testing {

struct RecordedRequest {
  std::string method;
  std::string path;    // without the query
  std::string target;  // path with the query, as sent
  std::multimap<std::string, std::string> headers;
  std::string body;

  std::string header(const std::string& name) const;  // "" when absent

  static RecordedRequest of(const httplib::Request& req);
};

struct CannedAnswer {
  int status = 200;
  std::string body;
  std::string contentType = "text/plain";
};

class RecordingServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Listens on 127.0.0.1 at a free port (or HTTPS when cert and key files are given).
  RecordingServer();
  RecordingServer(const std::string& certFile, const std::string& keyFile);
  ~RecordingServer();

  void answer(const std::string& path, CannedAnswer canned);
  void handle(const std::string& path, Handler handler);

  std::string url() const;  // "http://127.0.0.1:PORT" (https for the TLS form)
  int port() const { return port_; }
  std::vector<RecordedRequest> requests() const;
  // Waits until at least n requests arrived; false on time-out.
  bool waitForRequests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void stop();

 private:
  void record(const httplib::Request& req);

  std::unique_ptr<base::HttpServer> server_;
  int port_ = 0;
  bool tls_ = false;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace tolvo::testing
