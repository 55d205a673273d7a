#include "base/http_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <shared_mutex>
#include <system_error>
#include <unordered_map>
#include <vector>

namespace tolvo::base {
namespace {

// httplib's own stop() only closes the listening socket while serve() runs; a server that was
// bound but never served would keep its port. Closing the socket ourselves covers both.
template <class Base>
class StoppableServer final : public Base {
 public:
  using Base::Base;
  void closeListener() {
    auto sock = this->svr_sock_.exchange(INVALID_SOCKET);
    if (sock != INVALID_SOCKET) {
      ::shutdown(sock, SHUT_RDWR);  // wakes a blocked accept()
      ::close(sock);
    }
  }
};

}  // namespace

struct HttpServer::State : std::enable_shared_from_this<State> {
  class ConnectionThreads final : public httplib::TaskQueue {
   public:
    explicit ConnectionThreads(State& state) : state_(state) {}
    void enqueue(std::function<void()> work) override { state_.runConnection(std::move(work)); }
    // httplib calls this when it stops accepting; stop() does the bounded waiting instead.
    void shutdown() override {}

   private:
    State& state_;
  };

  template <class Server, class... Args>
  static std::shared_ptr<State> make(Args&&... args) {
    auto state = std::make_shared<State>();
    auto server = std::make_unique<StoppableServer<Server>>(std::forward<Args>(args)...);
    state->closeListener = [s = server.get()] { s->closeListener(); };
    // The state owns the server, so these raw pointers never outlive what they point to.
    State* raw = state.get();
    server->new_task_queue = [raw] { return new ConnectionThreads(*raw); };
    // httplib's default adds SO_REUSEPORT, which lets a second server share a busy port
    // silently; a port in use must be an error.
    server->set_socket_options([](auto sock) {
      int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // httplib closes a kept-alive connection after 5 requests by default, so a steady sender
    // (the relay, the dispatcher, a load driver) paid a new connection and a new thread every
    // fifth event. Idle connections still close after the keep-alive timeout.
    server->set_keep_alive_max_count(std::numeric_limits<size_t>::max());
    // An answer is written as headers and then body; without this, Nagle's algorithm can hold
    // the body until the peer's delayed ACK, tens of milliseconds later.
    server->set_tcp_nodelay(true);
    auto dispatch = [raw](const httplib::Request& req, httplib::Response& res) {
      raw->dispatch(req, res);
    };
    // "[\s\S]*" rather than ".*": a decoded path may hold a newline. HEAD uses the GET table.
    const std::string any = R"([\s\S]*)";
    server->Get(any, dispatch);
    server->Post(any, dispatch);
    server->Put(any, dispatch);
    server->Patch(any, dispatch);
    server->Delete(any, dispatch);
    server->Options(any, dispatch);
    state->server = std::move(server);
    return state;
  }

  std::unique_ptr<httplib::Server> server;
  std::function<void()> closeListener;
  std::string tlsFiles;  // for the message when they cannot be loaded

  std::shared_mutex routesMutex;
  std::unordered_map<std::string, Handler> routes;
  std::stop_source stop;

  std::mutex mutex;
  std::condition_variable changed;
  bool bound = false;
  bool closed = false;  // no more connection threads once stop() has taken stock
  int serving = 0;
  std::uint64_t nextConnection = 0;
  std::unordered_map<std::uint64_t, std::thread> connections;
  std::vector<std::thread> finished;  // ended, waiting to be joined

  ~State() {
    for (auto& t : finished) {
      if (t.get_id() == std::this_thread::get_id()) t.detach(); else t.join();
    }
    for (auto& [id, t] : connections) t.detach();
  }

  void dispatch(const httplib::Request& req, httplib::Response& res) {
    Handler handler;
    {
      std::shared_lock lock(routesMutex);
      if (auto it = routes.find(req.path); it != routes.end()) handler = it->second;
    }
    if (!handler) return plainText(res, 404, "404 page not found");
    handler(req, res);
  }

  void joinFinished() {
    for (auto& t : finished) t.join();
    finished.clear();
  }

  // One thread per connection. Each holds a share of this state, so a connection that outlives
  // stop() still finds the httplib server and the routes it runs on.
  void runConnection(std::function<void()> work) {
    std::unique_lock lock(mutex);
    joinFinished();
    if (!closed) {
      std::uint64_t id = nextConnection++;
      try {
        connections.emplace(id, std::thread([self = shared_from_this(), id, work]() mutable {
          self->connectionThread(id, std::move(work));
        }));
        return;
      } catch (const std::system_error&) {
        // Out of threads: serve it on the accepting thread rather than drop the socket.
      }
    }
    lock.unlock();
    work();  // after stop() this only closes the socket: httplib sees the listener gone
  }

  void connectionThread(std::uint64_t id, std::function<void()> work) {
    try {
      work();
    } catch (...) {
      // httplib catches what handlers throw; this covers content providers, which it does not.
    }
    work = nullptr;
    std::lock_guard lock(mutex);
    if (auto it = connections.find(id); it != connections.end()) {
      finished.push_back(std::move(it->second));
      connections.erase(it);
    }
    changed.notify_all();
  }
};

HttpServer::HttpServer() : state_(State::make<httplib::Server>()) {}

HttpServer::HttpServer(const std::string& certFile, const std::string& keyFile)
    : state_(State::make<httplib::SSLServer>(certFile.c_str(), keyFile.c_str())) {
  state_->tlsFiles = certFile + " and " + keyFile;
}

HttpServer::~HttpServer() { stop(kDefaultGrace); }

void HttpServer::route(const std::string& path, Handler handler) {
  std::unique_lock lock(state_->routesMutex);
  state_->routes[path] = std::move(handler);
}

Result<int> HttpServer::listen(const std::string& host, int port) {
  State& s = *state_;
  if (stopping()) return fail("listen: the server was stopped");  // a stopped server stays so
  if (!s.server->is_valid()) {
    return failf("loading TLS certificate and key from {}: not a valid PEM pair", s.tlsFiles);
  }
  errno = 0;
  int bound = port == 0 ? s.server->bind_to_any_port(host)
                        : (s.server->bind_to_port(host, port) ? port : -1);
  if (bound < 0) {
    std::string what = fmt::format("listen tcp {}:{}", host, port);
    if (errno != 0) return std::unexpected(osError(what, errno));
    return fail(what + ": cannot bind");
  }
  std::lock_guard lock(s.mutex);
  s.bound = true;
  return bound;
}

Status HttpServer::serve() {
  State& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    if (!s.bound) return fail("serving HTTP: listen was not called");
    if (s.stop.stop_requested()) return {};
    ++s.serving;
  }
  bool ok = s.server->listen_after_bind();
  std::lock_guard lock(s.mutex);
  --s.serving;
  s.changed.notify_all();
  if (!ok && !s.stop.stop_requested()) return fail("serving HTTP: accepting connections failed");
  return {};
}

void HttpServer::start() {
  std::lock_guard lock(lifecycle_);
  if (serveThread_.joinable() || state_->stop.stop_requested()) return;
  // A failure here means listen() was not called or accept() broke; either way there is no one
  // to tell but the caller's later requests, which will fail to connect.
  serveThread_ = std::thread([this] { (void)serve(); });
}

void HttpServer::stop(std::chrono::nanoseconds grace) {
  std::lock_guard lock(lifecycle_);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  State& s = *state_;
  s.stop.request_stop();
  s.closeListener();
  if (serveThread_.joinable()) serveThread_.join();

  std::unique_lock stateLock(s.mutex);
  s.changed.wait_until(stateLock, deadline,
                       [&] { return s.serving == 0 && s.connections.empty(); });
  s.closed = true;
  s.joinFinished();
  // Past the grace: the stragglers keep their share of the state and end on their own.
  for (auto& [id, t] : s.connections) t.detach();
  s.connections.clear();
}

std::stop_token HttpServer::stopToken() const { return state_->stop.get_token(); }

void plainText(httplib::Response& res, int status, std::string_view message) {
  res.status = status;
  res.set_content(std::string(message) + "\n", "text/plain; charset=utf-8");
}

void jsonAnswer(httplib::Response& res, int status, std::string body) {
  res.status = status;
  body += "\n";
  res.set_content(body, "application/json");
}

bool requireMethod(const httplib::Request& req, httplib::Response& res, std::string_view method) {
  if (req.method == method) return true;
  plainText(res, 405, "method not allowed");
  return false;
}

}  // namespace tolvo::base
