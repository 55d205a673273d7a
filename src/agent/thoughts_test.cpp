/*
 * Tests escape stripping and line reduction with tables, then runs the real /thoughts route on a
 * loopback server and watches what clients receive. Viewer collects one client's bytes under a
 * mutex and lets the test block until some text appears; Ends counts onEnd calls, so a test can
 * wait for streams to release their files. The first stream test walks one viewer from a missing
 * transcript through events, a split line and keep-alives to leaving, then compares open
 * descriptors; the second opens ten streams, checks another route still answers, and stops the
 * server.
 */
#include "agent/thoughts.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/tempdir.h"

namespace tolvo::agent {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

TEST(StripANSI, RemovesCarriageReturnsAndEscapes) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"\x1b[1;32m{\"a\":1}\x1b[0m\r", "{\"a\":1}"},
      {"\x1b[?25lhidden\x1b[?25h", "hidden"},  // private marker, removed whole
      {"a\x1b[>4;2mb", "ab"},
      {"a\x1b(Bb", "aBb"},  // escape plus one byte
      {"a\x1b" "7b", "ab"},
      {"tail\x1b", "tail"},
      {"cut\x1b[12", "cut"},
      {"plain", "plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(stripANSI(c.in), c.want);
  }
}

TEST(FormatThoughtEvent, ReducesEachKindOfLine) {
  struct Case {
    std::string line, want;
  };
  const std::vector<Case> cases = {
      {R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"hi"}]}})",
       R"({"content":[{"type":"text","text":"hi"}],"kind":"assistant"})"},
      {R"({"type":"assistant","message":{"role":"assistant"}})", R"({"content":null,"kind":"assistant"})"},
      {R"({"type":"assistant"})", ""},
      {R"({"type":"assistant","message":null})", ""},
      {R"({"type":"user","message":{"role":"user","content":"do <it>"}})",
       R"({"content":"do \u003cit\u003e","kind":"user"})"},
      {R"({"type":"tool","tool_use_id":"t1","content":{"out":"x"}})",
       R"({"content":{"out":"x"},"is_error":false,"kind":"tool_result","tool_use_id":"t1"})"},
      {R"({"type":"tool","tool_use_id":"t2","is_error":true})",
       R"({"content":null,"is_error":true,"kind":"tool_result","tool_use_id":"t2"})"},
      {R"({"type":"result","subtype":"success","result":"done"})",
       R"({"kind":"result","result":"done","subtype":"success"})"},
      {R"({"type":"system","subtype":"init","session_id":"s1"})", R"({"kind":"init","session_id":"s1"})"},
      {R"({"type":"system","subtype":"other","session_id":"s1"})", ""},
      {R"({"type":"stream_event"})", ""},
      {R"({"type":"result","result":5})", ""},  // a key of the wrong type: does not decode
      {R"({"type":)", ""},
      {R"([1,2])", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(formatThoughtEvent(c.line), c.want);
  }
}

// What a viewer has received so far.
struct Viewer {
  std::mutex mu;
  std::condition_variable cv;
  std::string text;
  // Read by the client's receiver after each chunk; setting it makes the receiver return false,
  // which ends the client's request.
  bool leave = false;

  void add(const char* data, size_t n) {
    std::lock_guard lock(mu);
    text.append(data, n);
    cv.notify_all();
  }
  // Blocks until cond holds for the text so far or the limit passes; add() notifies after every
  // chunk, so the condition is rechecked on each arrival.
  bool waitFor(const std::function<bool(const std::string&)>& cond, std::chrono::seconds limit = 10s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return cond(text); });
  }
  bool waitForText(const std::string& s) {
    return waitFor([&](const std::string& t) { return t.find(s) != std::string::npos; });
  }
  size_t count(const std::string& s) {
    std::lock_guard lock(mu);
    size_t n = 0;
    // Restarting one byte after each hit counts overlapping matches as well.
    for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + 1)) ++n;
    return n;
  }
};

struct Ends {
  std::mutex mu;
  std::condition_variable cv;
  int n = 0;
  // Each call of the returned hook counts one stream that has closed its file; it captures this,
  // so the Ends must outlive the server's streams.
  std::function<void()> hook() {
    return [this] {
      std::lock_guard lock(mu);
      ++n;
      cv.notify_all();
    };
  }
  bool waitFor(int want) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return n >= want; });
  }
};

int openFds() {
  int n = 0;
  // Each entry of /proc/self/fd is one open descriptor; the iterator's own descriptor is counted
  // on every call alike, so counts compare.
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

void append(const std::string& path, const std::string& text) {
  // Binary mode keeps escapes and \r as written; the file is created on first use and flushed when
  // f goes out of scope.
  std::ofstream f(path, std::ios::app | std::ios::binary);
  f << text;
}

TEST(ThoughtStream, FollowsTheTranscriptFromWaitingToDisconnect) {
  TempDir dir;
  const std::string path = (dir.path() / "claude-s.log").string();
  Ends ends;
  base::HttpServer server;
  addThoughtsRoute(server, path, server.stopToken(),
                   {.poll = 20ms, .waiting = 100ms, .keepAlive = 300ms}, ends.hook());
  auto port = server.listen("127.0.0.1", 0);
  ASSERT_TRUE(port.has_value());
  server.start();
  // Counted after start, so the server's own descriptors are in both counts and only what a stream
  // leaves open shows.
  const int fdsBefore = openFds();

  Viewer viewer;
  std::string contentType;
  std::thread client([&] {
    httplib::Client c("127.0.0.1", *port);
    auto res = c.Get("/thoughts", [&](const httplib::Response& r) {
      contentType = r.get_header_value("Content-Type") + "|" + r.get_header_value("Cache-Control") +
                    "|" + r.get_header_value("X-Accel-Buffering");
      return true;
    }, [&](const char* data, size_t n) {
      viewer.add(data, n);
      std::lock_guard lock(viewer.mu);
      // Checked only when a chunk arrives, which is why the test appends one more line after
      // setting leave.
      return !viewer.leave;
    });
  });

  // No transcript yet: the waiting comment, repeated.
  ASSERT_TRUE(viewer.waitFor([](const std::string& t) {
    return t.starts_with(": waiting for session\n\n: waiting for session\n\n");
  }));
  EXPECT_EQ(viewer.count("data:"), 0u);

  // Four lines: an init wrapped in colour escapes and \r\n, a non-JSON line, a record cut short,
  // and a result behind a private-mode escape; only the first and last become events.
  append(path,
         "\x1b[32m{\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"s1\"}\x1b[0m\r\n"
         "not json\n"
         "{\"type\":\"result\",\"result\":\n"
         "\x1b[?25l{\"type\":\"result\",\"subtype\":\"success\",\"result\":\"ok\"}\n");
  const std::string first =
      ": connected\n\n"
      "data: {\"kind\":\"init\",\"session_id\":\"s1\"}\n\n"
      "data: {\"kind\":\"result\",\"result\":\"ok\",\"subtype\":\"success\"}\n\n";
  ASSERT_TRUE(viewer.waitForText(first)) << viewer.text;

  // A line written in two parts is sent once, when its newline arrives.
  append(path, "{\"type\":\"user\",\"message\":{\"content\":");
  // Several 20ms polls pass, so sending the half line early would have shown up.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(viewer.count("\"kind\":\"user\""), 0u);
  append(path, "\"hi\"}}\n");
  ASSERT_TRUE(viewer.waitForText("data: {\"content\":\"hi\",\"kind\":\"user\"}\n\n"));

  // Nothing new: keep-alives.
  ASSERT_TRUE(viewer.waitFor([](const std::string& t) {
    const auto at = t.find("\"kind\":\"user\"");
    return t.find(": \n\n: \n\n", at) != std::string::npos;
  })) << viewer.text;
  EXPECT_EQ(viewer.count("\"kind\":\"user\""), 1u);
  EXPECT_EQ(contentType, "text/event-stream|no-cache|no");

  // The viewer leaves: the stream ends and its file is closed.
  {
    std::lock_guard lock(viewer.mu);
    viewer.leave = true;
  }
  // Gives the client a chunk to receive, since its receiver sees leave only when data arrives.
  append(path, "{\"type\":\"result\",\"subtype\":\"x\",\"result\":\"y\"}\n");
  client.join();
  ASSERT_TRUE(ends.waitFor(1));
  // The transcript and the connection are closed once the connection thread is done.
  for (int i = 0; i < 250 && openFds() != fdsBefore; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(openFds(), fdsBefore);
}

TEST(ThoughtStream, ManyViewersEndWhenTheServerStopsWithoutHoldingUpOthers) {
  TempDir dir;
  // The transcript exists before any viewer connects, so each viewer's first event is this init
  // line.
  const std::string path = dir.write("claude-s.log", "{\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"a\"}\n");
  Ends ends;
  base::HttpServer server;
  addThoughtsRoute(server, path, server.stopToken(), {.poll = 20ms}, ends.hook());
  server.route("/ping", [](const httplib::Request&, httplib::Response& res) {
    base::plainText(res, 200, "pong");
  });
  auto port = server.listen("127.0.0.1", 0);
  ASSERT_TRUE(port.has_value());
  server.start();

  constexpr int kViewers = 10;
  std::vector<std::unique_ptr<Viewer>> viewers;
  std::vector<std::thread> clients;
  for (int i = 0; i < kViewers; ++i) {
    viewers.push_back(std::make_unique<Viewer>());
    clients.emplace_back([&, v = viewers.back().get()] {
      httplib::Client c("127.0.0.1", *port);
      c.Get("/thoughts", [v](const char* data, size_t n) {
        v->add(data, n);
        return true;
      });
    });
  }
  for (auto& v : viewers) ASSERT_TRUE(v->waitForText("\"session_id\":\"a\""));
  httplib::Client c("127.0.0.1", *port);
  // Answered while ten streams are open, showing the streams leave the server able to serve
  // another route.
  auto pong = c.Get("/ping");
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->body, "pong\n");

  // Each stream's step() watches the server's stop token; all ten are expected to end and run
  // onEnd after the stop.
  server.stop(5s);
  for (auto& t : clients) t.join();
  EXPECT_TRUE(ends.waitFor(kViewers));
}

}  // namespace
}  // namespace tolvo::agent
