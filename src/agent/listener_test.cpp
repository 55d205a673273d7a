/*
 * Tests the listener at two levels. First, a WakeupListener served on a loopback port, with a
 * recording backend and room seam and a temp file for its WAKEUP lines, so the output can be
 * compared byte for byte. Second, runWakeup run in-process on its own thread against a recording
 * relay, a pi child or injected backend, and a fake Matrix homeserver, ended through a
 * stop_source. Checks cover relay requests, the order of diag lines, routed events and the
 * /pending contents.
 */
#include "agent/listener.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/http_client.h"
#include "fakes/collected_lines.h"
#include "fakes/fake_homeserver.h"
#include "fakes/free_port.h"
#include "fakes/recording_server.h"
#include "fakes/scoped_env.h"
#include "fakes/tempdir.h"

namespace tolvo::agent {
namespace {

using namespace std::chrono_literals;
using testing::freePort;
using testing::RecordingServer;
using testing::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class RecordingBackend final : public dispatchBackend {
 public:
  // route runs on server threads while the test thread reads, so every access takes the mutex.
  void route(const std::string& eventType, const std::string& body) override {
    std::lock_guard lock(mu_);
    routed_.emplace_back(eventType, body);
  }
  // Returns a copy, so callers inspect it without holding the lock.
  std::vector<std::pair<std::string, std::string>> routed() const {
    std::lock_guard lock(mu_);
    return routed_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> routed_;
};

class RecordingRooms final : public roomWatcher {
 public:
  // Records rooms in arrival order, duplicates kept.
  void AddRoom(const std::string& roomID) override {
    std::lock_guard lock(mu_);
    rooms_.push_back(roomID);
  }
  std::vector<std::string> rooms() const {
    std::lock_guard lock(mu_);
    return rooms_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> rooms_;
};

TEST(ParseFilterList, SplitsTrimsAndDropsEmptyParts) {
  EXPECT_THAT(parseFilterList(""), IsEmpty());
  EXPECT_THAT(parseFilterList(" , ,"), IsEmpty());
  // The result is a std::set, so the duplicate collapses and the order is sorted.
  EXPECT_THAT(parseFilterList(" dispatch, action_run ,,dispatch"),
              ElementsAre("action_run", "dispatch"));
}

// A listener served on a free loopback port, writing its WAKEUP lines to a file.
class ListenerTest : public ::testing::Test {
 protected:
  // Call once at the start of each test: it opens the log, builds the listener and binds the
  // server.
  void start(std::string slot, eventFilter filter = {}) {
    wakeupFd_ = ::open((dir_.str() + "/wakeup.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(wakeupFd_, 0);
    listener_ = std::make_shared<WakeupListener>(WakeupListenerOptions{
        .slot = std::move(slot),
        .filter = std::move(filter),
        .backend = backend_,
        .wakeupFd = wakeupFd_,
        .rooms = rooms_,
    });
    WakeupListener::addRoutes(server_, listener_);
    // Port 0 lets the OS pick a free port, which comes back in the result.
    auto port = server_.listen("127.0.0.1", 0);
    ASSERT_TRUE(port) << port.error().message();
    base_ = "http://127.0.0.1:" + std::to_string(*port);
    // Serves in the background, unlike runWakeup's blocking serve().
    server_.start();
  }
  // The server stops before the fd closes, so no handler writes to a closed descriptor.
  void TearDown() override {
    server_.stop(5s);
    if (wakeupFd_ >= 0) ::close(wakeupFd_);
  }

  // Every request carries a JSON content type; a failed request records the failure and yields an
  // empty default response.
  base::HttpResponse send(const std::string& method, const std::string& path, std::string body = "") {
    auto r = client_.send({method, base_ + path, {{"Content-Type", "application/json"}}, std::move(body)});
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : base::HttpResponse{};
  }
  std::string wakeupLog() { return dir_.read("wakeup.log"); }

  TempDir dir_;
  int wakeupFd_ = -1;
  std::shared_ptr<RecordingBackend> backend_ = std::make_shared<RecordingBackend>();
  std::shared_ptr<RecordingRooms> rooms_ = std::make_shared<RecordingRooms>();
  std::shared_ptr<WakeupListener> listener_;
  base::HttpServer server_;
  base::HttpClient client_{std::chrono::seconds(30)};
  std::string base_;
};

TEST_F(ListenerTest, Endpoints) {
  start("tolvo-slot-2");
  // Wrong methods get 405 with a plain-text body.
  for (auto [method, path] : {std::pair{"GET", "/wakeup"}, {"PUT", "/wakeup"}, {"POST", "/pending"},
                              {"DELETE", "/pending"}}) {
    auto r = send(method, path);
    EXPECT_EQ(r.status, 405) << method << " " << path;
    EXPECT_EQ(r.body, "method not allowed\n");
  }
  // /healthz answers any method the same way.
  for (const char* method : {"GET", "POST"}) {
    auto r = send(method, "/healthz");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, "{\"slot\":\"tolvo-slot-2\",\"status\":\"ok\"}\n");
  }

  // A body spanning lines, an empty one and a large one that is not JSON.
  const std::string a = "{\"event\":\"issue_comment\",\n \"comment\":\"two\\nlines\"}";
  // A 4 MiB body of 'x' that is not JSON: it has event "", yet it is logged, routed and kept.
  const std::string big(4 << 20, 'x');
  for (const auto& body : {a, std::string(), big}) {
    auto r = send("POST", "/wakeup", body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
  }
  // The first body's raw newline is written unchanged, so that WAKEUP entry spans two lines of the
  // file.
  EXPECT_EQ(wakeupLog(), "WAKEUP " + a + "\nWAKEUP \nWAKEUP " + big + "\n");
  // Bodies that are not JSON objects are routed with type "".
  EXPECT_EQ(backend_->routed(), (std::vector<std::pair<std::string, std::string>>{
                                    {"issue_comment", a}, {"", ""}, {"", big}}));

  // Nothing had drained the queue, so all three were kept.
  auto pending = send("GET", "/pending");
  EXPECT_EQ(pending.status, 200);
  EXPECT_EQ(pending.header("Content-Type"), "application/json");
  // JSON bodies are re-serialized compactly, keeping their key order; the empty and non-JSON
  // bodies come out as JSON strings.
  EXPECT_EQ(pending.body, "[{\"event\":\"issue_comment\",\"comment\":\"two\\nlines\"},\"\",\"" + big + "\"]\n");
  // The first drain emptied the queue.
  EXPECT_EQ(send("GET", "/pending").body, "[]\n");
  // A session is watching now: events go to the log, not to /pending.
  send("POST", "/wakeup", "{}");
  EXPECT_EQ(send("GET", "/pending").body, "[]\n");
}

TEST_F(ListenerTest, HealthzWithoutASlotIsEmpty) {
  start("");
  auto r = send("GET", "/healthz");
  EXPECT_EQ(r.status, 200);
  // Without a slot, /healthz sends no body at all, not even "{}".
  EXPECT_EQ(r.body, "");
}

TEST_F(ListenerTest, FiltersDecideWakeupAndBackendButNotPending) {
  start("s", {.events = {"dispatch", "action_run"}, .workflows = {"ci.yml"}});
  const std::string comment = R"({"event":"issue_comment","comment":"x"})";
  const std::string deploy = R"({"event":"action_run","workflow":"deploy.yml"})";
  const std::string ci = R"({"event":"action_run","workflow":"ci.yml"})";
  const std::string noWorkflow = R"({"event":"action_run"})";
  const std::string dispatch = R"({"event":"dispatch","intent":"go","workflow":7})";  // not a text: no workflow
  for (const auto& body : {comment, deploy, ci, noWorkflow, dispatch}) send("POST", "/wakeup", body);

  // comment fails the event filter and deploy fails the workflow filter; noWorkflow and dispatch
  // pass because neither carries a text workflow.
  EXPECT_EQ(wakeupLog(), "WAKEUP " + ci + "\nWAKEUP " + noWorkflow + "\nWAKEUP " + dispatch + "\n");
  EXPECT_EQ(backend_->routed(), (std::vector<std::pair<std::string, std::string>>{
                                    {"action_run", ci}, {"action_run", noWorkflow}, {"dispatch", dispatch}}));
  // All five reach /pending in arrival order, filtered or not.
  EXPECT_EQ(send("GET", "/pending").body,
            "[" + comment + "," + deploy + "," + ci + "," + noWorkflow + "," + dispatch + "]\n");
}

TEST_F(ListenerTest, MatrixMessagesSkipTheFilters) {
  start("s", {.events = {"dispatch"}});
  // Called directly, as the Matrix loop would, without HTTP.
  listener_->handleMatrixMessage("!r:kobu.dev", "@ann:kobu.dev", "look at <this> & \"that\"");
  const std::string body =
      R"({"comment":"look at \u003cthis\u003e \u0026 \"that\"","event":"matrix_message",)"
      R"("matrix_room_id":"!r:kobu.dev","matrix_source":true,"user":"@ann:kobu.dev"})";
  EXPECT_EQ(wakeupLog(), "WAKEUP " + body + "\n");
  // The dispatch-only filter does not apply to matrix_message.
  EXPECT_EQ(backend_->routed(), (std::vector<std::pair<std::string, std::string>>{{"matrix_message", body}}));
  EXPECT_EQ(send("GET", "/pending").body, "[" + body + "]\n");
}

TEST_F(ListenerTest, ARoomNamedByAnEventReachesTheMatrixLoopEvenWhenFiltered) {
  start("s", {.events = {"issue_comment"}});
  send("POST", "/wakeup", R"({"event":"dispatch","matrix_room_id":"!a:kobu.dev"})");
  send("POST", "/wakeup", R"({"event":"issue_comment","matrix_room_id":"!b:kobu.dev"})");
  send("POST", "/wakeup", R"({"event":"dispatch","matrix_room_id":12})");
  send("POST", "/wakeup", R"({"event":"dispatch","matrix_room_id":""})");
  // The dispatch events fail the filter, yet their text room still reaches the seam; the numeric
  // and empty room ids are skipped.
  EXPECT_EQ(rooms_->rooms(), (std::vector<std::string>{"!a:kobu.dev", "!b:kobu.dev"}));
}

// ---- the command in-process: relay refresh and the backend choice ----------------------------

using Lines = testing::CollectedLines;

// The *Given flags make runWakeup take port, slot and the empty log file as they are: no slot
// lookup and no stdout redirect. issue and branch meet the target check, and url skips LAN
// detection.
WakeupConfig configFor(const RecordingServer& relay, int port) {
  return {.relay = relay.url(), .repo = "o/r", .issue = 144, .branch = "feat/x", .url = "http://h:1/wakeup",
          .port = port, .portGiven = true, .slot = "tolvo-slot-9", .slotGiven = true,
          .logFile = "", .logFileGiven = true};
}

TEST(RunWakeup, RefreshesTheRegistrationUntilStopped) {
  RecordingServer relay;
  std::mutex mu;
  int posts = 0;
  relay.handle("/register", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    // posts counts every POST, so the second one (the first refresh) gets a 502 with body "bad
    // gateway".
    const bool fails = req.method == "POST" && ++posts == 2;  // the first refresh fails
    res.status = fails ? 502 : 200;
    res.set_content(fails ? "bad gateway" : "ok", "text/plain");
  });
  const int port = freePort();
  Lines diag;
  std::stop_source stop;
  std::optional<Status> result;
  std::thread run([&] {
    // A 20 ms refresh makes refreshes happen quickly.
    result = runWakeup(configFor(relay, port),
                       {.relayRefresh = 20ms, .stop = stop.get_token(), .diag = diag.sink()});
  });
  // Three requests: the registration, a failing refresh and a successful one.
  ASSERT_TRUE(relay.waitForRequests(3, 30s));  // registration and two refreshes
  stop.request_stop();
  run.join();
  ASSERT_TRUE(result && *result) << (result ? result->error().message() : "");

  auto reqs = relay.requests();
  const std::string reg = R"({"repo":"o/r","issue":144,"branch":"feat/x","url":"http://h:1/wakeup"})";
  // Every request but the last is a POST with the registration body, and the closing DELETE
  // repeats that body.
  for (size_t i = 0; i + 1 < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].method, "POST");
    EXPECT_EQ(reqs[i].body, reg);
  }
  EXPECT_EQ(reqs.back().method, "DELETE");
  EXPECT_EQ(reqs.back().body, reg);

  auto lines = diag.get();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "registered: relay=" + relay.url() + " repo=o/r url=http://h:1/wakeup\n");
  auto at = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line); };
  EXPECT_NE(at("wakeup listener ready on :" + std::to_string(port) + "\n"), lines.end());
  // The relay's status and body reach the warning through the relay call's error.
  auto failed = at("warning: relay re-register failed: relay returned HTTP 502: bad gateway\n");
  ASSERT_NE(failed, lines.end());
  // Searching from the failure line shows a later refresh succeeded, so one failure does not end
  // the refresher.
  EXPECT_NE(std::find(failed, lines.end(), "relay registration refreshed\n"), lines.end());
  EXPECT_NE(at("shutting down...\n"), lines.end());
  // The DELETE follows the thread joins, so "deregistered" is the last diag line.
  EXPECT_EQ(lines.back(), "deregistered\n");
}

TEST(RunWakeup, PiBackendIsStartedWithItsArgumentsOrDeregistersWhenItCannotStart) {
  RecordingServer relay;
  relay.answer("/register", {200, "ok"});
  WakeupConfig config = configFor(relay, freePort());
  config.backend = "pi-rpc";
  TempDir dir;
  // A binary that does not exist makes newPiRPCBackend fail.
  config.piBinary = dir.str() + "/no-such-pi";
  Lines diag;

  auto st = runWakeup(config, {.diag = diag.sink()});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(),
              ::testing::StartsWith("starting pi rpc backend: starting " + config.piBinary + ": "));
  // The registration POST, then the DELETE that undoes it.
  ASSERT_EQ(relay.requests().size(), 2u);
  EXPECT_EQ(relay.requests()[1].method, "DELETE");

  config.piBinary = "/opt/pi";
  config.piProvider = "anthropic";
  config.piCwd = "/work";
  std::vector<std::string> seen;
  auto startPi = [&](const std::string& binary, const std::vector<std::string>& args, const LineSink&)
      -> Result<std::shared_ptr<dispatchBackend>> {
    seen = args;
    seen.insert(seen.begin(), binary);
    return fail("no ready frame");
  };
  st = runWakeup(config, {.diag = diag.sink(), .startPiBackend = startPi});
  EXPECT_EQ(st.error().message(), "starting pi rpc backend: no ready frame");
  // piModel is empty, so --model is left out.
  EXPECT_EQ(seen, (std::vector<std::string>{"/opt/pi", "--provider", "anthropic", "--cwd", "/work"}));
}

TEST(RunWakeup, APiChildGetsTheDispatchesAndIsClosedWhenTheListenerEnds) {
  RecordingServer relay;
  relay.answer("/register", {200, "ok"});
  TempDir dir;
  const std::string got = dir.str() + "/got";
  // A shell script as pi: it prints a ready frame, appends each stdin line to got, and writes bye
  // once stdin closes.
  auto pi = dir.write("pi", "#!/bin/sh\necho '{\"type\":\"ready\"}'\n"
                            "while IFS= read -r line; do printf '%s\\n' \"$line\" >> '" + got + "'; done\n"
                            "echo bye >> '" + got + "'\n");
  // owner_all makes the script executable.
  std::filesystem::permissions(pi, std::filesystem::perms::owner_all);
  WakeupConfig config = configFor(relay, freePort());
  config.backend = "pi-rpc";
  config.piBinary = pi.string();
  Lines diag;
  std::stop_source stop;
  std::promise<int> listening;
  std::optional<Status> result;
  std::thread run([&] {
    result = runWakeup(config, {.stop = stop.get_token(),
                                .onListening = [&](int port) { listening.set_value(port); },
                                .diag = diag.sink()});
  });
  auto ready = listening.get_future();
  // Waiting for onListening keeps the POST from arriving before the server binds.
  ASSERT_EQ(ready.wait_for(30s), std::future_status::ready);
  const int port = ready.get();
  base::HttpClient client(30s);
  auto r = client.send({"POST", "http://127.0.0.1:" + std::to_string(port) + "/wakeup", {},
                        R"({"event":"dispatch","intent":"go"})"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  stop.request_stop();
  run.join();
  ASSERT_TRUE(result && *result) << (result ? result->error().message() : "");
  // The line was written before /wakeup answered; "bye" shows the child saw its input close.
  EXPECT_EQ(dir.read("got"), "{\"id\":\"req_1\",\"type\":\"prompt\",\"message\":\"[Dispatch] go\"}\nbye\n");
  auto lines = diag.get();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("pi rpc backend ready (pid "); }));
}

// ---- the slot's own Matrix loop ---------------------------------------------------------------

// Points standard output at a file for the life of the object, as --log-file does, and back.
class CapturedStdout {
 public:
  // Keeps a duplicate of stdout so the destructor can restore it after runWakeup has dup2'd the
  // log file over it.
  explicit CapturedStdout(const std::string& path) : path_(path) {
    // Flushed first, so earlier buffered output does not end up in the file.
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
  }
  ~CapturedStdout() {
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }
  std::string text() const {
    std::ifstream in(path_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::string path_;
  int saved_ = -1;
};

// Polls every 10 ms until the limit; it returns false on timeout so the assertion fails instead of
// hanging.
bool waitUntil(const std::function<bool()>& cond, std::chrono::seconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Takes a copy of the collected lines, then searches it.
bool hasLine(const Lines& lines, const std::string& line) {
  auto all = lines.get();
  return std::find(all.begin(), all.end(), line) != all.end();
}

TEST(RunWakeupMatrix, FollowsTheRoomOfADispatchAndOnlyAllowedSenders) {
  TempDir home;
  // This slot's token and MXID, plus another slot's entry that must not be used.
  home.write(".config/tolvo/credentials.json",
             R"({"tolvo-slot-9":{"matrix_token":"slot-token","matrix_mxid":"@tolvo-slot-9:kobu.dev"},)"
             R"("tolvo-slot-1":{"matrix_token":"other"}})");
  // HOME points at the temp directory and TOLVO_CREDENTIALS_PATH is unset for the test, so the
  // file above is the one read.
  testing::ScopedEnv env{{"HOME", home.str()}, {"TOLVO_CREDENTIALS_PATH", std::nullopt}};
  testing::FakeHomeserver hs("slot-token", "@tolvo-slot-9:kobu.dev");
  RecordingServer relay;
  relay.answer("/register", {200, "ok"});
  WakeupConfig config = configFor(relay, freePort());
  config.logFile = home.str() + "/wakeup.log";
  config.backend = "pi-rpc";  // the seam that lets the test hold the backend
  config.allowSenders = {"@alice:kobu.dev"};
  // The trailing slash checks that the homeserver URL is trimmed.
  config.matrixHomeserver = hs.url() + "/";
  auto backend = std::make_shared<RecordingBackend>();
  Lines diag;
  std::stop_source stop;
  std::promise<int> listening;
  std::optional<Status> result;
  {
    // WAKEUP lines go to stdout, which runWakeup redirects to logFile; leaving this block restores
    // the real stdout.
    CapturedStdout out(config.logFile);
    std::thread run([&] {
      result = runWakeup(config, {.stop = stop.get_token(),
                                  .onListening = [&](int port) { listening.set_value(port); },
                                  .diag = diag.sink(),
                                  .startPiBackend = [&](auto&&...) -> Result<std::shared_ptr<dispatchBackend>> {
                                    return backend;
                                  }});
    });
    auto ready = listening.get_future();
    ASSERT_EQ(ready.wait_for(30s), std::future_status::ready);
    const std::string base = "http://127.0.0.1:" + std::to_string(ready.get());
    // The initial sync must finish before rooms and messages are added.
    ASSERT_TRUE(waitUntil([&] { return hasLine(diag, "matrix sync: initial sync complete, entering loop\n"); }));
    ASSERT_TRUE(hs.waitForCount(testing::FakeHomeserver::kSyncPath, 2));  // the first long poll waits

    // A room the account is in but nobody pointed it at: not followed yet.
    hs.addJoinedRoom("!team:kobu.dev");
    const size_t syncs = hs.count(testing::FakeHomeserver::kSyncPath);
    hs.postMessage("!team:kobu.dev", "@alice:kobu.dev", "too early");
    ASSERT_TRUE(hs.waitForCount(testing::FakeHomeserver::kSyncPath, syncs + 1));

    base::HttpClient client(30s);
    const std::string dispatch = R"({"event":"dispatch","intent":"go","matrix_room_id":"!team:kobu.dev"})";
    auto r = client.send({"POST", base + "/wakeup", {}, dispatch});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);

    // The second sender is not on allowSenders, so only the allowed sender's follow-up is routed.
    hs.postMessage("!team:kobu.dev", "@mallory:kobu.dev", "!claude do harm");
    hs.postMessage("!team:kobu.dev", "@alice:kobu.dev", "follow-up");
    // Two routed entries are expected: the dispatch and the follow-up.
    ASSERT_TRUE(waitUntil([&] { return backend->routed().size() >= 2; }));
    auto pending = client.get(base + "/pending");
    ASSERT_TRUE(pending);
    stop.request_stop();
    run.join();
    ASSERT_TRUE(result && *result) << (result ? result->error().message() : "");

    const std::string message =
        R"({"comment":"follow-up","event":"matrix_message","matrix_room_id":"!team:kobu.dev","matrix_source":true,"user":"@alice:kobu.dev"})";
    // The dispatch body is routed unchanged; the Matrix body is the one handleMatrixMessage
    // builds.
    EXPECT_THAT(backend->routed(), ElementsAre(std::pair<std::string, std::string>{"dispatch", dispatch},
                                               std::pair<std::string, std::string>{"matrix_message", message}));
    // Nothing drained the queue, so /pending holds both.
    EXPECT_EQ(pending->body, "[" + dispatch + "," + message + "]\n");
    std::string wakeups;
    std::istringstream lines(out.text());
    // Only WAKEUP lines are compared; other output in the file is skipped.
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with("WAKEUP ")) wakeups += line + "\n";
    EXPECT_EQ(wakeups, "WAKEUP " + dispatch + "\nWAKEUP " + message + "\n");
  }
  EXPECT_TRUE(hasLine(diag, "matrix sync started as @tolvo-slot-9:kobu.dev\n"));
  EXPECT_TRUE(hasLine(diag, "matrix sync: running as @tolvo-slot-9:kobu.dev\n"));
  EXPECT_TRUE(hasLine(diag, "matrix sync: dropping message from unlisted sender @mallory:kobu.dev\n"));
  // The MXID comes from the credentials, so whoami is never called.
  EXPECT_EQ(hs.count(testing::FakeHomeserver::kWhoamiPath), 0u);  // the stored ID is used
  // The loop stopped before the server: nothing from it after "shutting down...".
  auto all = diag.get();
  auto down = std::find(all.begin(), all.end(), "shutting down...\n");
  ASSERT_NE(down, all.end());
  EXPECT_TRUE(std::none_of(down, all.end(), [](const std::string& l) { return l.starts_with("matrix sync"); }));
  // Every homeserver request used this slot's token, never the other slot's.
  for (const auto& req : hs.requests()) EXPECT_EQ(req.header("Authorization"), "Bearer slot-token");
}

TEST(RunWakeupMatrix, OffWithoutATokenAndAFailedStartOnlyLogs) {
  struct Case {
    const char* name;
    std::string credentials;
    std::vector<std::string> want;  // the Matrix lines
  };
  // In the third case no MXID is stored, so the syncer calls whoami, and the fake homeserver
  // rejects the token. That is why "started as " has an empty ID; the listener keeps serving
  // regardless.
  const Case cases[] = {
      {"no credentials file", "", {}},
      {"no Matrix token for this slot", R"({"tolvo-slot-9":{"forgejo_token":"f"},"tolvo-slot-1":{"matrix_token":"x"}})", {}},
      {"an expired token", R"({"tolvo-slot-9":{"matrix_token":"expired"}})",
       {"matrix sync started as \n",
        "matrix sync exited: whoami: Matrix GET /_matrix/client/v3/account/whoami: HTTP 401: "
        R"({"errcode":"M_UNKNOWN_TOKEN","error":"Invalid access token"})" "\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    // For the first case no file is written at all.
    if (!c.credentials.empty()) home.write(".config/tolvo/credentials.json", c.credentials);
    testing::ScopedEnv env{{"HOME", home.str()}, {"TOLVO_CREDENTIALS_PATH", std::nullopt}};
    testing::FakeHomeserver hs("slot-token", "@tolvo-slot-9:kobu.dev");
    RecordingServer relay;
    relay.answer("/register", {200, "ok"});
    WakeupConfig config = configFor(relay, freePort());
    config.matrixHomeserver = hs.url();
    Lines diag;
    std::stop_source stop;
    std::optional<Status> result;
    std::thread run([&] {
      result = runWakeup(config, {.stop = stop.get_token(),
                                  .onListening = [&](int) {
                                    // Cases with no Matrix lines stop as soon as the server
                                    // listens.
                                    if (c.want.empty()) stop.request_stop();
                                  },
                                  .diag = diag.sink()});
    });
    // Otherwise the test waits for the exit line, so the failed loop is over before stopping.
    if (!c.want.empty()) {
      ASSERT_TRUE(waitUntil([&] { return hasLine(diag, c.want.back()); }));
    }
    stop.request_stop();
    run.join();
    ASSERT_TRUE(result && *result) << (result ? result->error().message() : "");  // it served all along
    std::vector<std::string> matrixLines;
    for (const auto& l : diag.get())
      if (l.starts_with("matrix sync")) matrixLines.push_back(l);
    // The loop may end before "started" is printed: the order of these two is not fixed.
    std::sort(matrixLines.begin(), matrixLines.end());
    auto want = c.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(matrixLines, want);
    if (c.want.empty()) {
      // Without a Matrix account the homeserver is never contacted.
      EXPECT_TRUE(hs.requests().empty());
    }
  }
}

}  // namespace
}  // namespace tolvo::agent
