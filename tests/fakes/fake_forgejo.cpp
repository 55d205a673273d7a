/*
 * Implements the HTTPS Forgejo fake on a RecordingServer whose certificate files come from a
 * temporary folder the fake owns. Paths set by hang() block on one shared gate; the destructor
 * opens it and wakes them before stopping the server, so parked requests finish with 504 instead
 * of holding shutdown up.
 */
#include "fakes/fake_forgejo.h"

#include <chrono>

namespace tolvo::testing {

FakeForgejo::FakeForgejo()
    : certs_(makeTestCertificates(dir_.path())),
      server_(std::make_unique<RecordingServer>(certs_.certFile, certs_.keyFile)) {}

FakeForgejo::~FakeForgejo() {
  {
    std::lock_guard lock(gate_->mu);
    gate_->open = true;
  }
  gate_->cv.notify_all();
  server_->stop();
}

std::string FakeForgejo::host() const { return "127.0.0.1:" + std::to_string(server_->port()); }

void FakeForgejo::answer(const std::string& path, int status, std::string body,
                         std::string contentType) {
  server_->answer(path, {status, std::move(body), std::move(contentType)});
}

void FakeForgejo::handle(const std::string& path, RecordingServer::Handler handler) {
  server_->handle(path, std::move(handler));
}

void FakeForgejo::hang(const std::string& path) {
  // Capturing the gate by shared pointer keeps it alive for as long as the handler exists,
  // independent of the fake's own members.
  server_->handle(path, [gate = gate_](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(gate->mu);
    // Bounded, so a test that forgets its time limit fails instead of hanging forever.
    gate->cv.wait_for(lock, std::chrono::seconds(30), [&] { return gate->open; });
    res.status = 504;
  });
}

void FakeForgejo::redirect(const std::string& path, const std::string& location, int status) {
  server_->handle(path, [location, status](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(location, status);
  });
}

}  // namespace tolvo::testing
