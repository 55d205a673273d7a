/*
 * Exercises HttpClient against a real HttpServer on a free loopback port, so every request crosses
 * curl and a socket. SetUp registers the routes: /echo stores what the server saw in `seen` under
 * seenMutex and answers with a chosen status and a body that starts with a NUL and CR LF; /slow
 * blocks on the shared Gate; /chain, /see-other and /loop produce redirects. Tests read the
 * server's view through lastSeen() after each request returns. Because members are destroyed in
 * reverse order, the server stops before the gate, mutex and `seen` that its handlers touch.
 */
#include "base/http_client.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <latch>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/http_server.h"
#include "fakes/tempdir.h"
#include "fakes/tls.h"

namespace tolvo::base {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// What the server saw of one request.
struct Seen {
  // `token` is the X-Token header and `expect` the Expect header; a header that did not arrive
  // reads as empty.
  std::string method, body, token, contentType, expect;
};

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv, which may invalidate the pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // A variable that was unset before the test is removed again rather than left as an empty
    // string.
    if (old_) ::setenv(name_, old_->c_str(), 1); else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Handlers that block until they are let go or the server stops; a shared_ptr so a handler
// that outlives the test body still has it.
struct Gate {
  std::mutex mutex;
  std::condition_variable_any changed;
  bool entered = false, open = false;

  // Marks entry and notifies so waitEntered can return, then waits until release(), a stop of the
  // server's token, or 10s, so a forgotten handler cannot hang the server forever.
  void enterAndWait(std::stop_token stop) {
    std::unique_lock lock(mutex);
    entered = true;
    changed.notify_all();
    changed.wait_for(lock, stop, 10s, [&] { return open; });
  }
  bool waitEntered() {
    std::unique_lock lock(mutex);
    // False after 10s without entry, which turns a handler that never ran into an assertion
    // failure instead of a hang.
    return changed.wait_for(lock, 10s, [&] { return entered; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
};

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.route("/echo", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(seenMutex);
        seen = {req.method, req.body, req.get_header_value("X-Token"),
                req.get_header_value("Content-Type"), req.get_header_value("Expect")};
      }
      res.set_header("X-Answer", "yes");
      // `?status=` picks the answer's status, so a failing status can be checked as an answer
      // rather than an error.
      int status = req.has_param("status") ? std::stoi(req.get_param_value("status")) : 200;
      res.status = status;
      // The length constructor is needed: the literal holds a NUL, and a plain constructor would
      // stop at it and lose the CR LF.
      res.set_content(std::string("got\0\r\n", 6) + req.body, "application/octet-stream");
    });
    server.route("/slow", [this](const httplib::Request&, httplib::Response& res) {
      // The server's stop token lets fixture teardown end a handler that no test released.
      gate->enterAndWait(server.stopToken());
      res.set_content("late", "text/plain");
    });
    server.route("/chain", [](const httplib::Request& req, httplib::Response& res) {
      int n = std::stoi(req.get_param_value("n"));
      res.set_header("X-Hop", std::to_string(n));
      if (n > 0) {
        // Even hops answer 302 and odd ones 307: n=10 takes 10 redirects before n=0 answers, and
        // n=1 reaches n=0 through a 307.
        res.set_redirect("/chain?n=" + std::to_string(n - 1), n % 2 == 0 ? 302 : 307);
      } else {
        res.set_content("arrived by " + req.method, "text/plain");
      }
    });
    server.route("/see-other", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/echo", 303);
    });
    server.route("/loop", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/loop", 302);
    });
    // Port 0 lets the server pick a free port, which listen returns.
    auto port = server.listen("127.0.0.1", 0);
    ASSERT_TRUE(port.has_value()) << port.error().message();
    base = "http://127.0.0.1:" + std::to_string(*port);
    server.start();
  }

  Seen lastSeen() {
    std::lock_guard lock(seenMutex);
    return seen;
  }

  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::mutex seenMutex;
  Seen seen;
  std::string base;
  HttpServer server;  // last, so it stops before what its handlers use goes away
};

TEST_F(HttpClientTest, MethodsHeadersAndBodiesArriveUnchanged) {
  const std::string binary("a\0b\r\n\xff{}", 8);
  struct Case {
    std::string method, body, wantMethod;
    int status;
  };
  // An empty method must go out as GET, POST with an empty body must still be a POST, and DELETE
  // must carry a body when one is given.
  const Case cases[] = {
      {"", "", "GET", 200},
      {"GET", "", "GET", 404},
      {"POST", binary, "POST", 201},
      {"POST", "", "POST", 500},
      {"PUT", binary, "PUT", 200},
      {"PATCH", "{\"a\":1}", "PATCH", 409},
      {"DELETE", "", "DELETE", 204},
      {"DELETE", binary, "DELETE", 200},
  };
  HttpClient client(10s);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.status));
    auto res = client.send({c.method, base + "/echo?status=" + std::to_string(c.status),
                            {{"X-Token", "t 1:2"}}, c.body});
    ASSERT_TRUE(res.has_value()) << res.error().message();
    EXPECT_EQ(res->status, c.status);  // a failing status is an answer, not an error
    Seen got = lastSeen();
    EXPECT_EQ(got.method, c.wantMethod);
    EXPECT_EQ(got.body, c.body);
    EXPECT_EQ(got.token, "t 1:2");
    // The client sends an empty "Content-Type:" so curl's default form label is dropped.
    EXPECT_EQ(got.contentType, "");  // curl must not label bodies as forms
    // A 204 answer carries no body, so only the other statuses compare it.
    if (c.status != 204) {
      EXPECT_EQ(res->body, std::string("got\0\r\n", 6) + c.body);
    }
    // Lookup ignores case: "x-ANSWER" finds the X-Answer header.
    EXPECT_EQ(res->header("x-ANSWER"), "yes");
    EXPECT_EQ(res->header("X-Missing"), "");
  }
}

TEST_F(HttpClientTest, PostJSONLabelsTheBodyAndSendsLargeBodiesWithoutExpect) {
  // 2 << 20 is 2 MiB; the client's empty "Expect:" header must keep it from showing up at the
  // server.
  std::string large(2 << 20, 'x');  // large enough that curl would otherwise ask to continue
  auto res = HttpClient().postJSON(base + "/echo", large, {{"X-Token", "j"}});
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(res->status, 200);
  Seen got = lastSeen();
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.contentType, "application/json");
  EXPECT_EQ(got.token, "j");
  EXPECT_EQ(got.expect, "");
  EXPECT_EQ(got.body.size(), large.size());
  EXPECT_TRUE(got.body == large);
}

TEST_F(HttpClientTest, FollowsRedirectsUpToTen) {
  HttpClient client(10s);
  // n=10 needs exactly 10 redirects, the client's maximum, so it still succeeds; n=11 below needs
  // 11 and fails.
  auto ten = client.get(base + "/chain?n=10");
  ASSERT_TRUE(ten.has_value()) << ten.error().message();
  EXPECT_EQ(ten->status, 200);
  EXPECT_EQ(ten->body, "arrived by GET");
  EXPECT_EQ(ten->header("X-Hop"), "0");  // headers of the final answer only
  EXPECT_EQ(std::count_if(ten->headers.begin(), ten->headers.end(),
                          [](const auto& h) { return h.first == "X-Hop"; }),
            1);

  // 307 keeps the method and body; 303 turns a POST into a GET.
  auto kept = client.send({"POST", base + "/chain?n=1", {}, "payload"});
  ASSERT_TRUE(kept.has_value()) << kept.error().message();
  EXPECT_EQ(kept->body, "arrived by POST");
  auto seeOther = client.send({"POST", base + "/see-other", {}, "payload"});
  ASSERT_TRUE(seeOther.has_value()) << seeOther.error().message();
  // The 303 from /see-other ends at /echo, which must see GET instead of the original POST.
  EXPECT_EQ(lastSeen().method, "GET");

  auto eleven = client.get(base + "/chain?n=11");
  ASSERT_FALSE(eleven.has_value());
  EXPECT_THAT(eleven.error().message(), StartsWith("Get \"" + base + "/chain?n=11\": "));
  EXPECT_THAT(eleven.error().message(), HasSubstr("redirects"));

  // DELETE also checks that the message spells the method as "Delete".
  auto loop = client.send({"DELETE", base + "/loop", {}, ""});
  ASSERT_FALSE(loop.has_value());
  EXPECT_THAT(loop.error().message(), StartsWith("Delete \"" + base + "/loop\": "));
  EXPECT_THAT(loop.error().message(), HasSubstr("redirects"));
}

TEST_F(HttpClientTest, TimeLimitNamesMethodAndURL) {
  // /slow never answers here, so the 200ms limit ends the request; the message shows the limit
  // rounded up to milliseconds.
  auto res = HttpClient(200ms).send({"PATCH", base + "/slow", {}, "x"});
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().message(), "Patch \"" + base + "/slow\": request timed out after 200ms");
}

TEST_F(HttpClientTest, StopTokenCancelsARunningRequest) {
  std::stop_source stop;
  std::optional<Result<HttpResponse>> got;
  // The request runs on its own thread so this thread can request the stop while it is blocked on
  // /slow.
  std::thread caller([&] { got = HttpClient().send({"GET", base + "/slow", {}, ""}, stop.get_token()); });
  ASSERT_TRUE(gate->waitEntered());
  stop.request_stop();
  caller.join();  // the handler is still blocked, so only cancelling can get us here early
  gate->release();
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->has_value());
  EXPECT_EQ(got->error().message(), "Get \"" + base + "/slow\": request cancelled");

  // The token was already stopped, so the stop_callback runs at once, `cancelled` is true before
  // the loop, and send fails without performing the request.
  auto already = HttpClient().send({"POST", base + "/echo", {}, ""}, stop.get_token());
  ASSERT_FALSE(already.has_value());
  EXPECT_EQ(already.error().message(), "Post \"" + base + "/echo\": request cancelled");
}

TEST_F(HttpClientTest, ManyThreadsShareOneClient) {
  HttpClient client(10s);
  std::vector<std::jthread> threads;
  std::atomic<int> good = 0;
  // 6 threads with 5 requests each give the 30 expected answers, each body unique so mixed-up
  // answers would not count.
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        std::string body = fmt::format("{}-{}", t, i);
        auto res = client.send({"PUT", base + "/echo", {}, body});
        if (res && res->body == std::string("got\0\r\n", 6) + body) ++good;
      }
    });
  }
  // Clearing the jthreads joins them, so `good` is final before the check.
  threads.clear();
  EXPECT_EQ(good, 30);
}

TEST(HttpClientErrors, TransportFailuresNameMethodAndURL) {
  // A bound socket that does not listen: connecting is refused, and no one else gets the port.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::string url = fmt::format("http://127.0.0.1:{}/x", ntohs(addr.sin_port));

  // The socket is closed only after the request, so the port stays taken and is never listening
  // while curl connects.
  auto refused = HttpClient(5s).postJSON(url, "{}");
  ::close(fd);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().message(), StartsWith("Post \"" + url + "\": failed to connect"));

  // The IPv6 bracket is never closed; the test only requires some non-empty cause after the
  // prefix.
  auto malformed = HttpClient().get("http://[::1/x");
  ASSERT_FALSE(malformed.has_value());
  EXPECT_THAT(malformed.error().message(), StartsWith("Get \"http://[::1/x\": "));
  EXPECT_GT(malformed.error().message().size(), std::string("Get \"http://[::1/x\": ").size());

  // ftp is outside the protocols the client allows, so curl refuses it before any connection.
  auto unsupported = HttpClient().get("ftp://127.0.0.1/x");
  ASSERT_FALSE(unsupported.has_value());
  EXPECT_THAT(unsupported.error().message(), StartsWith("Get \"ftp://127.0.0.1/x\": "));
}

TEST(HttpClientTLS, TrustsTheCAFromSSLCertFileOnly) {
  testing::TempDir dir;
  auto certs = testing::makeTestCertificates(dir.path());
  HttpServer server(certs.certFile, certs.keyFile);
  server.route("/ok", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("secure " + req.method, "text/plain");
  });
  auto port = server.listen("127.0.0.1", 0);
  ASSERT_TRUE(port.has_value()) << port.error().message();
  server.start();
  const std::string byName = fmt::format("https://localhost:{}/ok", *port);
  const std::string byIP = fmt::format("https://127.0.0.1:{}/ok", *port);

  {
    // The client ignores an empty SSL_CERT_FILE, so only the system roots apply and the test
    // certificate must be rejected.
    ScopedEnv unset("SSL_CERT_FILE", "");  // empty counts as unset: the system roots only
    auto rejected = HttpClient(10s).get(byName);
    ASSERT_FALSE(rejected.has_value());
    EXPECT_THAT(rejected.error().message(), StartsWith("Get \"" + byName + "\": "));
    EXPECT_THAT(rejected.error().message(), HasSubstr("certificate"));
  }
  {
    ScopedEnv trust("SSL_CERT_FILE", certs.caFile);
    // With the test CA trusted, the request must verify whether the URL names the host or its IP.
    for (const auto& url : {byName, byIP}) {
      auto res = HttpClient(10s).send({"POST", url, {}, "b"});
      ASSERT_TRUE(res.has_value()) << res.error().message();
      EXPECT_EQ(res->status, 200);
      EXPECT_EQ(res->body, "secure POST");
    }
  }
}

}  // namespace
}  // namespace tolvo::base
