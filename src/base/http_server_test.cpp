/*
 * Exercises HttpServer end to end over loopback: exact-path routing and the answer helpers,
 * chunked event streams, many streams open at once, a stop bounded by its grace while a handler
 * hangs, and the listen, serve and stop lifecycle including a TLS load failure. Each test binds
 * port 0 and talks to the server through HttpClient, httplib::Client or raw sockets. State shared
 * between handler threads and the test body lives in small mutex and condition variable structs,
 * held by shared_ptr where a handler may outlive the test's stack. Every wait has a time limit, so
 * a regression fails the test instead of hanging it.
 */
#include "base/http_server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/http_client.h"
#include "fakes/tempdir.h"

namespace tolvo::base {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string baseURL(int port) { return "http://127.0.0.1:" + std::to_string(port); }

// Binds an ephemeral loopback port and serves on the server's own thread. A failed bind only
// records a non-fatal expectation and returns 0, so later requests fail to connect instead of the
// test aborting here.
int listenAndStart(HttpServer& server) {
  auto port = server.listen("127.0.0.1", 0);
  EXPECT_TRUE(port.has_value()) << port.error().message();
  server.start();
  return port.value_or(0);
}

// Events a streaming handler sends, pushed by the test; shared with the handler so it may
// outlive the test body.
struct EventFeed {
  std::mutex mutex;
  // This is condition_variable_any so the stream's wait can also be woken by a std::stop_token,
  // not only by notify.
  std::condition_variable_any changed;
  std::deque<std::string> pending;
  // Counts calls of the stream's done callback; waitEnded waits for it to become nonzero.
  int ended = 0;

  void push(std::string event) {
    std::lock_guard lock(mutex);
    pending.push_back(std::move(event));
    changed.notify_all();
  }
  // Returns true once any stream has ended, and false if `limit` passes first.
  bool waitEnded(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return ended > 0; });
  }
};

// An event stream as the services serve them: one chunk per event, ending when the server stops
// or the client is gone.
HttpServer::Handler eventStream(std::shared_ptr<EventFeed> feed, std::stop_token stop) {
  // Both the handler and its content provider capture the shared_ptr, so the feed stays alive for
  // as long as httplib holds the provider, even after the test body has returned.
  return [feed, stop](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider(
        "text/event-stream",
        [feed, stop](size_t, httplib::DataSink& sink) {
          std::unique_lock lock(feed->mutex);
          // The stop_token overload of wait returns false when a stop is requested while nothing
          // is pending. Returning false from the provider ends the response, and that is how
          // server stop ends the stream.
          if (!feed->changed.wait(lock, stop, [&] { return !feed->pending.empty(); })) {
            return false;
          }
          std::string event = std::move(feed->pending.front());
          feed->pending.pop_front();
          // The lock is released before writing, so a slow socket write never blocks push() in the
          // test body.
          lock.unlock();
          // The write fails once the client is gone, and returning that false ends the stream and
          // triggers the done callback below.
          return sink.write(event.data(), event.size());
        },
        [feed](bool) {
          std::lock_guard lock(feed->mutex);
          ++feed->ended;
          feed->changed.notify_all();
        });
  };
}

// What a streaming client has received so far.
struct Received {
  std::mutex mutex;
  std::condition_variable changed;
  std::string text;

  void add(const char* data, size_t size) {
    std::lock_guard lock(mutex);
    text.append(data, size);
    changed.notify_all();
  }
  bool waitFor(const std::string& want) {
    std::unique_lock lock(mutex);
    // The whole text is compared, not a prefix, so an extra or unexpected event makes the wait
    // return false after ten seconds.
    return changed.wait_for(lock, 10s, [&] { return text == want; });
  }
};

// A bare TCP connection, to hold many requests open without a thread each.
class RawConnection {
 public:
  // A failed socket or connect only leaves connected_ false, and send() then reports false instead
  // of the constructor throwing.
  explicit RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool send(std::string_view data) {
    // MSG_NOSIGNAL keeps a peer that has closed from raising SIGPIPE. A short send counts as
    // failure.
    return connected_ && ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) ==
                             static_cast<ssize_t>(data.size());
  }
  // Reads until `text` has arrived; false after ten seconds without it or on end of stream.
  bool readUntil(std::string_view text) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    // received_ keeps everything read so far across calls, so text that arrived with an earlier
    // read still satisfies a later call.
    while (received_.find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      // Each poll waits only for the time still left, so the ten seconds bound the whole call, not
      // each read.
      if (left <= 0ms || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      received_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

 private:
  int fd_;
  bool connected_ = false;
  std::string received_;
};

// Blocks a handler until the test lets it go, whatever the server does.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false, open = false;

  void enterAndWait() {
    std::unique_lock lock(mutex);
    entered = true;
    changed.notify_all();
    // The 20 second limit keeps a handler thread from blocking for good if the test never calls
    // release(), because stop() does not interrupt this wait.
    changed.wait_for(lock, 20s, [&] { return open; });
  }
  bool waitEntered() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return entered; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
};

TEST(HttpServerRouting, ExactPathsTakeEveryMethodAndOthersAre404) {
  std::mutex mutex;
  std::string seenMethod;
  HttpServer server;
  server.route("/thing", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    // The handler runs on a server connection thread, so seenMethod is written and read only under
    // the mutex.
    seenMethod = req.method;
    plainText(res, 200, "thing " + req.method);
  });
  server.route("/json", [](const httplib::Request& req, httplib::Response& res) {
    if (!requireMethod(req, res, "POST")) return;
    jsonAnswer(res, 201, R"({"a":1})");
  });
  const std::string base = baseURL(listenAndStart(server));
  HttpClient client(10s);

  for (std::string method : {"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS"}) {
    SCOPED_TRACE(method);
    auto res = client.send({method, base + "/thing", {}, ""});
    ASSERT_TRUE(res.has_value()) << res.error().message();
    EXPECT_EQ(res->status, 200);
    // A HEAD answer carries no body, so only for HEAD the expected text is empty.
    EXPECT_EQ(res->body, method == "HEAD" ? "" : "thing " + method + "\n");
    std::lock_guard lock(mutex);
    EXPECT_EQ(seenMethod, method);
  }

  // /thing/ and /thing/more show that matching is exact rather than by prefix. /other?x=1 shows
  // that a query string does not change the 404 answer.
  for (std::string path : {"/", "/thing/", "/thing/more", "/thin", "/other?x=1"}) {
    for (std::string method : {"GET", "POST", "DELETE"}) {
      SCOPED_TRACE(method + " " + path);
      auto res = client.send({method, base + path, {}, "body"});
      ASSERT_TRUE(res.has_value()) << res.error().message();
      EXPECT_EQ(res->status, 404);
      EXPECT_EQ(res->body, "404 page not found\n");
      EXPECT_EQ(res->header("Content-Type"), "text/plain; charset=utf-8");
    }
  }

  auto wrong = client.get(base + "/json");
  ASSERT_TRUE(wrong.has_value()) << wrong.error().message();
  EXPECT_EQ(wrong->status, 405);
  EXPECT_EQ(wrong->body, "method not allowed\n");
  EXPECT_EQ(wrong->header("Content-Type"), "text/plain; charset=utf-8");

  auto right = client.postJSON(base + "/json", "{}");
  ASSERT_TRUE(right.has_value()) << right.error().message();
  EXPECT_EQ(right->status, 201);
  EXPECT_EQ(right->body, "{\"a\":1}\n");
  EXPECT_EQ(right->header("Content-Type"), "application/json");
}

TEST(HttpServerStreams, EachWriteArrivesAtOnceAndTheStreamEndsWhenTheClientLeaves) {
  auto feed = std::make_shared<EventFeed>();
  Received got;
  HttpServer server;
  server.route("/events", eventStream(feed, server.stopToken()));
  const int port = listenAndStart(server);

  std::thread reader([&] {
    httplib::Client client("127.0.0.1", port);
    client.Get("/events", [&](const char* data, size_t size) {
      got.add(data, size);
      return got.text.find("b\n") == std::string::npos;  // leave after the second event
    });
  });
  // Each event is only sent once the previous one arrived: a buffered stream would stall here.
  feed->push("a\n");
  EXPECT_TRUE(got.waitFor("a\n"));
  feed->push("b\n");
  EXPECT_TRUE(got.waitFor("a\nb\n"));
  // Joining first makes sure the client has closed its connection before the loop below looks for
  // the failed write.
  reader.join();

  // Writing to a client that left fails within a write or two; keep offering events until then.
  bool ended = false;
  // Up to 200 rounds of 50 ms give the server about ten seconds to notice the closed socket.
  for (int i = 0; i < 200 && !ended; ++i) {
    feed->push("ping\n");
    ended = feed->waitEnded(50ms);
  }
  EXPECT_TRUE(ended);
}

TEST(HttpServerStreams, StreamEndsWhenTheServerStops) {
  auto feed = std::make_shared<EventFeed>();
  Received got;
  // Written by the reader thread and read only after join().
  bool streamFinished = false;
  HttpServer server;
  server.route("/events", eventStream(feed, server.stopToken()));
  const int port = listenAndStart(server);

  std::thread reader([&] {
    httplib::Client client("127.0.0.1", port);
    client.Get("/events", [&](const char* data, size_t size) {
      got.add(data, size);
      return true;
    });
    streamFinished = true;
  });
  feed->push("a\n");
  ASSERT_TRUE(got.waitFor("a\n"));
  EXPECT_FALSE(server.stopping());

  server.stop(10s);  // waits for the stream, which watches the stop token
  EXPECT_TRUE(server.stopping());
  // This is read right after stop() returns, so the stream must have finished inside stop's grace
  // and not after it.
  EXPECT_EQ(feed->ended, 1);
  reader.join();
  EXPECT_TRUE(streamFinished);
}

TEST(HttpServerStreams, OpenStreamsDoNotHoldUpOtherRequests) {
  HttpServer server;
  auto stop = server.stopToken();
  // The provider sends one chunk so the client can see that the stream is open, then blocks until
  // the server stops, which keeps one connection busy per stream.
  server.route("/events", [stop](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream",
                                     [stop, opened = false](size_t, httplib::DataSink& sink) mutable {
                                       if (!opened) {
                                         opened = true;
                                         return sink.write("open\n", 5);
                                       }
                                       // A local mutex and a condition variable that nobody
                                       // notifies: only a stop request can end this wait, and that
                                       // happens when the server is destroyed at the end of the
                                       // test.
                                       std::mutex mutex;
                                       std::condition_variable_any never;
                                       std::unique_lock lock(mutex);
                                       never.wait(lock, stop, [] { return false; });
                                       return false;
                                     });
  });
  server.route("/ping", [](const httplib::Request&, httplib::Response& res) {
    plainText(res, 200, "pong");
  });
  const int port = listenAndStart(server);

  // More streams than any fixed pool httplib would use on this machine (at least eight).
  std::vector<std::unique_ptr<RawConnection>> streams;
  // Raw sockets hold ten streams open without a client thread for each. readUntil makes sure each
  // stream has reached its handler before the next one opens.
  for (int i = 0; i < 10; ++i) {
    streams.push_back(std::make_unique<RawConnection>(port));
    ASSERT_TRUE(streams.back()->send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(streams.back()->readUntil("open\n")) << "stream " << i;
  }
  // /ping must still be answered while all ten streams are busy.
  auto res = HttpClient(10s).get(baseURL(port) + "/ping");
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(res->body, "pong\n");
}

TEST(HttpServerStop, AHangingHandlerHoldsStopOnlyForTheGrace) {
  auto gate = std::make_shared<Gate>();
  auto server = std::make_unique<HttpServer>();
  server->route("/hang", [gate](const httplib::Request&, httplib::Response& res) {
    gate->enterAndWait();
    plainText(res, 200, "done");
  });
  const std::string base = baseURL(listenAndStart(*server));
  std::optional<Result<HttpResponse>> hung;
  // `hung` is written by the caller thread and read only after join().
  std::thread caller([&] { hung = HttpClient(30s).get(base + "/hang"); });
  // Stop begins only once the handler is known to be running, so the grace really applies to a
  // request that is in flight.
  ASSERT_TRUE(gate->waitEntered());

  const auto grace = 300ms;
  const auto started = std::chrono::steady_clock::now();
  server->stop(grace);
  const auto took = std::chrono::steady_clock::now() - started;
  // Stop must wait at least the grace and not much longer; the 2 s margin absorbs scheduling
  // delays.
  EXPECT_GE(took, grace);
  EXPECT_LT(took, grace + 2s);
  EXPECT_TRUE(server->stopping());
  // New connections are refused right after stop, even while the hanging request is still running.
  auto refused = HttpClient(5s).get(base + "/hang");
  EXPECT_FALSE(refused.has_value());

  // The straggler outlives the server object and still answers without touching freed memory.
  server.reset();
  gate->release();
  caller.join();
  ASSERT_TRUE(hung.has_value());
  ASSERT_TRUE(hung->has_value()) << hung->error().message();
  EXPECT_EQ((*hung)->body, "done\n");
}

TEST(HttpServerLifecycle, ListenServeAndStop) {
  HttpServer unbound;
  auto notListening = unbound.serve();
  ASSERT_FALSE(notListening.has_value());
  EXPECT_EQ(notListening.error().message(), "serving HTTP: listen was not called");

  auto first = std::make_unique<HttpServer>();
  first->route("/ping", [](const httplib::Request&, httplib::Response& res) {
    plainText(res, 200, "pong");
  });
  auto port = first->listen("127.0.0.1", 0);
  ASSERT_TRUE(port.has_value()) << port.error().message();
  EXPECT_GT(*port, 0);

  HttpServer rival;
  // listen() binds at once, so a second server cannot take the port even before the first one
  // serves.
  auto taken = rival.listen("127.0.0.1", *port);
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().message(),
            fmt::format("listen tcp 127.0.0.1:{}: address already in use", *port));

  // serve() blocks the caller's thread until stop().
  std::optional<Status> served;
  // serve() runs here on a thread the test owns rather than through start(), so stop() must also
  // end a serve() called by someone else.
  std::thread serving([&] { served = first->serve(); });
  auto res = HttpClient(10s).get(baseURL(*port) + "/ping");
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(res->body, "pong\n");
  first->stop(5s);
  serving.join();
  ASSERT_TRUE(served.has_value());
  // A serve() ended by stop() returns success, not an error.
  EXPECT_TRUE(served->has_value());
  first.reset();

  // A server that was bound but never served gives its port back when stopped.
  auto idle = std::make_unique<HttpServer>();
  // Binding the same port again after stop(0s) shows that a socket bound but never served is
  // released; the rival above shows a held port would fail.
  ASSERT_TRUE(idle->listen("127.0.0.1", *port).has_value());
  idle->stop(0s);
  HttpServer next;
  auto again = next.listen("127.0.0.1", *port);
  EXPECT_TRUE(again.has_value()) << again.error().message();
}

// Invalid PEM contents make listen() fail, and the error message names the certificate file.
TEST(HttpServerLifecycle, TLSFilesThatCannotBeLoadedFailListen) {
  testing::TempDir dir;
  dir.write("cert.pem", "not a certificate\n");
  dir.write("key.pem", "not a key\n");
  HttpServer server((dir.path() / "cert.pem").string(), (dir.path() / "key.pem").string());
  auto port = server.listen("127.0.0.1", 0);
  ASSERT_FALSE(port.has_value());
  EXPECT_THAT(port.error().message(), StartsWith("loading TLS certificate and key from "));
  EXPECT_THAT(port.error().message(), HasSubstr("cert.pem"));
}

}  // namespace
}  // namespace tolvo::base
