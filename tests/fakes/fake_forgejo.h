// A Forgejo server for tests: HTTPS on 127.0.0.1 with a certificate from a CA made for the test,
// answering canned or custom responses per path and recording every request. Trust it by setting
// SSL_CERT_FILE to caFile() (ScopedEnv) and reach it with --host host().
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "fakes/recording_server.h"
#include "fakes/tempdir.h"
#include "fakes/tls.h"

namespace tolvo::testing {

class FakeForgejo {
 public:
  FakeForgejo();
  ~FakeForgejo();

  // "127.0.0.1:PORT", what --host takes.
  std::string host() const;
  std::string baseURL() const { return server_->url(); }  // "https://127.0.0.1:PORT"
  const std::string& caFile() const { return certs_.caFile; }

  // `path` is the request path without the query, e.g. "/api/v1/repos/o/n/issues/7".
  void answer(const std::string& path, int status, std::string body,
              std::string contentType = "application/json");
  void handle(const std::string& path, RecordingServer::Handler handler);
  // Accepts the request and never answers it (until the fake goes away).
  void hang(const std::string& path);
  // Answers with a redirect to `location`.
  void redirect(const std::string& path, const std::string& location, int status = 302);

  std::vector<RecordedRequest> requests() const { return server_->requests(); }
  RecordingServer& server() { return *server_; }

 private:
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
  };

  TempDir dir_;
  TestCertificates certs_;
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::unique_ptr<RecordingServer> server_;
};

}  // namespace tolvo::testing
