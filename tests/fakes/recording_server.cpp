#include "fakes/recording_server.h"

#include <stdexcept>

namespace tolvo::testing {

std::string RecordedRequest::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? "" : it->second;
}

RecordingServer::RecordingServer() : server_(std::make_unique<base::HttpServer>()) {
  // Port 0 asks the system for any free port, and listen reports the port it chose, which url()
  // and port() then return. Throwing here means no object ever exists without a listening server.
  auto port = server_->listen("127.0.0.1", 0);
  if (!port) throw std::runtime_error(port.error().message());
  port_ = *port;
  server_->start();
}

RecordingServer::RecordingServer(const std::string& certFile, const std::string& keyFile)
    : server_(std::make_unique<base::HttpServer>(certFile, keyFile)), tls_(true) {
  auto port = server_->listen("127.0.0.1", 0);
  if (!port) throw std::runtime_error(port.error().message());
  port_ = *port;
  server_->start();
}

RecordingServer::~RecordingServer() { stop(); }

void RecordingServer::stop() {
  if (server_) server_->stop(std::chrono::seconds(2));
}

RecordedRequest RecordedRequest::of(const httplib::Request& req) {
  RecordedRequest r;
  r.method = req.method;
  r.path = req.path;
  r.target = req.target;
  r.body = req.body;
  // A multimap keeps every copy of a repeated header. Keys compare case-sensitively, so header()
  // must be asked with the exact spelling that was sent.
  for (const auto& [k, v] : req.headers) r.headers.emplace(k, v);
  return r;
}

void RecordingServer::record(const httplib::Request& req) {
  RecordedRequest r = RecordedRequest::of(req);
  {
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(r));
  }
  // The notify comes after the lock is released. Waiters recheck the size predicate, so a wake-up
  // with too few requests simply waits again.
  cv_.notify_all();
}

void RecordingServer::answer(const std::string& path, CannedAnswer canned) {
  // canned is captured by value, so the route keeps its own copy after answer returns.
  handle(path, [canned](const httplib::Request&, httplib::Response& res) {
    res.status = canned.status;
    res.set_content(canned.body, canned.contentType);
  });
}

void RecordingServer::handle(const std::string& path, Handler handler) {
  // The lambda captures this, so routes must not outlive the object. Because record runs before
  // the handler, waitForRequests can return before the response has been sent.
  server_->route(path, [this, handler](const httplib::Request& req, httplib::Response& res) {
    record(req);
    handler(req, res);
  });
}

std::string RecordingServer::url() const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

std::vector<RecordedRequest> RecordingServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool RecordingServer::waitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // wait_for with a predicate returns the predicate's last value, so false means the time ran out
  // with fewer than n requests recorded.
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

}  // namespace tolvo::testing
