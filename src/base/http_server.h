// A small HTTP(S) server over cpp-httplib for the dispatcher, the wakeup listener and the test
// fakes. Each connection gets its own thread, so a long event stream never holds up other
// requests, and stopping is bounded in time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include <httplib.h>

#include "base/error.h"

namespace tolvo::base {

class HttpServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  HttpServer();
  // Serves HTTPS with the PEM certificate (chain) and key in these files. A file that cannot be
  // loaded shows up as an error from listen().
  HttpServer(const std::string& certFile, const std::string& keyFile);
  ~HttpServer();  // stop(kDefaultGrace)
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  static constexpr std::chrono::seconds kDefaultGrace{5};

  // Registers `handler` for exactly this path and every method; handlers check the method
  // themselves (requireMethod). Any other path answers 404 "404 page not found".
  void route(const std::string& path, Handler handler);

  // Binds; port 0 picks a free port. Returns the bound port without serving yet. A port another
  // socket listens on is an error ("listen tcp 127.0.0.1:8080: address already in use").
  Result<int> listen(const std::string& host, int port);
  // Serves until stop(); an error if accepting failed or listen() was not called.
  Status serve();
  // serve() on a thread the server owns.
  void start();

  // Stops accepting at once and gives running requests up to `grace` to finish. Connections
  // still running after that are left to end on their own: each holds a share of the server's
  // state (routes, the httplib server), so nothing they touch is freed under them; what their
  // handlers captured is the handlers' business, which is why they should watch stopToken().
  // Idle keep-alive connections close within httplib's keep-alive timeout (5 s).
  void stop(std::chrono::nanoseconds grace);

  // Requested when stop() begins: long-running handlers (event streams) end when they see it.
  std::stop_token stopToken() const;
  bool stopping() const { return stopToken().stop_requested(); }

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::mutex lifecycle_;  // start() and stop() against each other
  std::thread serveThread_;
};

// message + "\n" as text/plain; charset=utf-8.
void plainText(httplib::Response& res, int status, std::string_view message);
// body + "\n" as application/json.
void jsonAnswer(httplib::Response& res, int status, std::string body);
// False, after answering 405 "method not allowed", when the request used another method.
bool requireMethod(const httplib::Request& req, httplib::Response& res, std::string_view method);

}  // namespace tolvo::base
