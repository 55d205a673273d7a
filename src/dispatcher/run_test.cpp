/*
 * Drives the dispatcher command end to end. The tests cover slot-flag parsing and its exact error
 * messages, configuration errors before any network, token lookup by host, a full run against
 * recording relay and slot servers, --no-relay, and broadcast errors. They also cover the embedded
 * Matrix loop against a fake homeserver. Each run goes on an async thread and binds port 0,
 * learning the real port through onListening. A stop_source ends the run in place of a signal.
 * Environment variables and HOME are swapped per test, so token discovery only sees what the test
 * writes.
 */
#include "dispatcher/run.h"

#include <condition_variable>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/http_client.h"
#include "fakes/fake_homeserver.h"
#include "fakes/fake_slot.h"
#include "fakes/log_capture.h"
#include "fakes/recording_server.h"
#include "fakes/scoped_env.h"
#include "fakes/tempdir.h"

namespace tolvo::dispatcher {
namespace {

using ::testing::HasSubstr;
using testing::RecordingServer;

TEST(DispatcherRunFlags, NameValueSplitting) {
  // Two slots share the name "b", and the second URL keeps its query's own "=" characters.
  auto slots = parseSlotFlags({"tolvo-slot-1=http://127.0.0.1:19999", "b=http://h/x?a=1&b=2", "b=http://h2"});
  ASSERT_TRUE(slots);
  ASSERT_EQ(slots->size(), 3u);
  EXPECT_EQ((*slots)[1].URL, "http://h/x?a=1&b=2");

  // "b=tok==" splits at the first "=", giving value "tok==" on index 2. "b=later=" then overwrites
  // that same slot.
  ASSERT_TRUE(applySlotTokens(*slots, {"b=tok==", "b=later=", "tolvo-slot-1=t1"}));
  ASSERT_TRUE(applySlotMatrixRooms(*slots, {"b=!room:s"}));
  EXPECT_EQ((*slots)[0].Token, "t1");
  EXPECT_EQ((*slots)[1].Token, "");  // a repeated name: the last --slot is the one kept
  EXPECT_EQ((*slots)[2].Token, "later=");
  EXPECT_EQ((*slots)[2].MatrixRoomID, "!room:s");

  struct Case {
    const char* value;
    const char* message;
  };
  // The three rejected shapes are no "=", an empty name and an empty value.
  for (const Case& c : {Case{"tolvo-slot-1", "invalid --slot \"tolvo-slot-1\": expected name=URL"},
                        Case{"=http://x", "invalid --slot \"=http://x\": expected name=URL"},
                        Case{"a=", "invalid --slot \"a=\": expected name=URL"}}) {
    auto r = parseSlotFlags({c.value});
    ASSERT_FALSE(r) << c.value;
    EXPECT_EQ(r.error().message(), c.message);
  }
  auto st = applySlotTokens(*slots, {"ghost=t"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "--slot-token \"ghost=t\": no --slot named \"ghost\"");
  st = applySlotTokens(*slots, {"b"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "invalid --slot-token \"b\": expected name=token");
  st = applySlotMatrixRooms(*slots, {"ghost=!r"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "--slot-matrix-room \"ghost=!r\": no --slot named \"ghost\"");
  // An empty value is rejected, and the message names the field as "roomID".
  st = applySlotMatrixRooms(*slots, {"b="});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "invalid --slot-matrix-room \"b=\": expected name=roomID");
}

// The self URL and Forgejo token are set so no LAN IP detection or token lookup runs. Port 0 lets
// the system pick a free port.
RunConfig baseConfig() {
  RunConfig c;
  c.repo = "o/r";
  c.matrixRoomRouting = "any";
  c.selfURL = "http://self.example:18081";
  c.port = 0;
  c.slots = {"tolvo-slot-1=http://127.0.0.1:1"};
  c.forgejoURL = "https://forgejo.invalid";
  c.forgejoToken = "tok";
  return c;
}

// HOME is an empty temp dir and FORGEJO_TOKEN is unset, so clearing the token flag leaves nothing
// to find.
TEST(DispatcherRun, ConfigurationErrorsComeFirst) {
  testing::TempDir home;
  testing::ScopedEnv env{{"HOME", home.str()}, {"FORGEJO_TOKEN", std::nullopt}};
  struct Case {
    std::function<void(RunConfig&)> change;
    std::string message;
  };
  // The token message joins resolveToken's own text with runDispatcher's hint. The routing case is
  // reached because the token flag is set.
  const Case cases[] = {
      {[](RunConfig& c) { c.slots.clear(); }, "at least one --slot is required"},
      {[](RunConfig& c) { c.slots = {"tolvo-slot-1"}; }, "invalid --slot \"tolvo-slot-1\": expected name=URL"},
      {[](RunConfig& c) { c.slotTokens = {"x=y"}; }, "--slot-token \"x=y\": no --slot named \"x\""},
      {[](RunConfig& c) { c.forgejoToken = ""; },
       "no Forgejo token: no token found; set FORGEJO_TOKEN or configure tea (set --forgejo-token or "
       "FORGEJO_TOKEN, or configure tea)"},
      {[](RunConfig& c) { c.matrixRoomRouting = "ANY"; }, "invalid --matrix-room-routing \"ANY\": expected any or bound"},
  };
  for (const auto& c : cases) {
    RunConfig config = baseConfig();
    c.change(config);
    std::stop_source never;
    // The stop source is never triggered, so each case must end by itself with its error.
    auto st = runDispatcher(config, {.stop = never.get_token()});
    ASSERT_FALSE(st) << c.message;
    EXPECT_EQ(st.error().message(), c.message);
  }
}

TEST(DispatcherRun, TokenLookedUpForTheURLWithoutScheme) {
  testing::TempDir home;
  home.write(".config/tea/config.yml", "logins:\n  - url: https://forgejo.example:3000\n    token: tea\n");
  testing::ScopedEnv env{{"HOME", home.str()}, {"FORGEJO_TOKEN", std::nullopt}};
  RecordingServer relay;
  // The relay answers 500, so a run that gets past the token step fails at registration instead of
  // serving.
  relay.answer("/register", {500, "relay down"});
  RunConfig config = baseConfig();
  config.relay = relay.url();
  config.forgejoToken = "";
  // Looked up as "forgejo.example:3000", which no tea login (bare host names) matches.
  config.forgejoURL = "https://forgejo.example:3000";
  std::stop_source never;
  auto st = runDispatcher(config, {.stop = never.get_token()});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no Forgejo token: no token found; set FORGEJO_TOKEN or configure tea "
                                  "(set --forgejo-token or FORGEJO_TOKEN, or configure tea)");
  config.forgejoURL = "https://forgejo.example";
  home.write(".config/tea/config.yml", "logins:\n  - url: https://forgejo.example\n    token: tea\n");
  st = runDispatcher(config, {.stop = never.get_token()});
  ASSERT_FALSE(st);  // past the token step: the failure is now the relay's
  // The relay error shows the token was found once the tea login matched the host without a port.
  EXPECT_EQ(st.error().message(), "registering with relay: relay returned HTTP 500: relay down");
}

// Registration, serving, broadcast and shutdown with deregistration, in one process.
TEST(DispatcherRun, ServesRegistersAndDeregisters) {
  testing::TempDir dir;
  RecordingServer relay, slot;
  relay.answer("/register", {200, ""});
  slot.answer("/wakeup", {200, ""});
  slot.answer("/healthz", {200, R"({"slot":"tolvo-slot-1","status":"ok"})", "application/json"});

  RunConfig config = baseConfig();
  config.relay = relay.url();
  config.slots = {"tolvo-slot-1=" + slot.url()};
  config.stateFile = dir.str() + "/state.json";
  std::ostringstream logs;
  base::Logger logger(logs);
  std::stop_source stop;
  std::promise<int> listening;
  auto done = std::async(std::launch::async, [&] {
    return runDispatcher(config, {.logger = &logger,
                                  .relayRefresh = std::chrono::milliseconds(200),
                                  .stop = stop.get_token(),
                                  .onListening = [&](int port) { listening.set_value(port); }});
  });
  auto portFuture = listening.get_future();
  ASSERT_EQ(portFuture.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const int port = portFuture.get();

  std::ostringstream out;
  ASSERT_TRUE(runBroadcast(port, "restart", "hi", out));
  // One slot received the broadcast, so one sent and none failed.
  EXPECT_EQ(out.str(), "{\"failed\":0,\"sent\":1}\n");
  ASSERT_TRUE(slot.waitForRequests(1));
  EXPECT_EQ(slot.requests().back().body, R"({"event":"restart","message":"hi"})");

  // At least two: the first registration and one refresh, both before the stop.
  ASSERT_TRUE(relay.waitForRequests(2));  // the registration and at least one refresh
  stop.request_stop();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(done.get());

  auto reqs = relay.requests();
  // At least three once the stop's DELETE is added. The DELETE must be last and carry the
  // registration body.
  ASSERT_GE(reqs.size(), 3u);
  EXPECT_EQ(reqs.front().method, "POST");
  EXPECT_EQ(reqs.front().body, R"({"repo":"o/r","url":"http://self.example:18081/wakeup"})");
  EXPECT_EQ(reqs.back().method, "DELETE");
  EXPECT_EQ(reqs.back().body, reqs.front().body);

  const std::string text = logs.str();
  EXPECT_THAT(text, HasSubstr(" dispatcher: registered wildcard with relay relay=" + relay.url() +
                              " repo=o/r url=http://self.example:18081/wakeup\n"));
  EXPECT_THAT(text, HasSubstr(" dispatcher: relay registration refreshed relay=" + relay.url() +
                              " url=http://self.example:18081/wakeup\n"));
  // The log shows the configured port 0, not the bound port.
  EXPECT_THAT(text, HasSubstr(" dispatcher: listening on :0\n"));
  EXPECT_THAT(text, HasSubstr(" dispatcher: shutting down...\n"));

  // The server is gone: a broadcast now fails to connect.
  auto gone = runBroadcast(port, "broadcast", "", out);
  ASSERT_FALSE(gone);
  EXPECT_THAT(gone.error().message(), ::testing::StartsWith("posting to dispatcher: Post \""));
}

// onListening stops the run at once. The relay records nothing despite a 50 ms refresh period,
// because no refresher starts.
TEST(DispatcherRun, NoRelayMeansNoRelayCalls) {
  RecordingServer relay;
  relay.answer("/register", {200, ""});
  RunConfig config = baseConfig();
  config.relay = relay.url();
  config.noRelay = true;
  std::ostringstream logs;
  base::Logger logger(logs);
  std::stop_source stop;
  auto done = std::async(std::launch::async, [&] {
    return runDispatcher(config, {.logger = &logger, .relayRefresh = std::chrono::milliseconds(50),
                                  .stop = stop.get_token(), .onListening = [&](int) { stop.request_stop(); }});
  });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(done.get());
  EXPECT_TRUE(relay.requests().empty());
  EXPECT_THAT(logs.str(), HasSubstr("dispatcher: --no-relay set — skipping relay registration; Forgejo events disabled\n"));
}

TEST(DispatcherBroadcast, ErrorAnswers) {
  RecordingServer d;
  // The body ends in a newline, which runBroadcast trims from the error message.
  d.answer("/broadcast", {400, "invalid JSON\n"});
  std::ostringstream out;
  auto st = runBroadcast(d.port(), "e", "m", out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "dispatcher returned HTTP 400: invalid JSON");
  EXPECT_EQ(d.requests().at(0).body, R"({"event":"e","message":"m"})");
  EXPECT_EQ(d.requests().at(0).header("Content-Type"), "application/json");
}

// ---- the embedded Matrix loop --------------------------------------------------------------

// A dispatcher without relay, served in the background until the object goes away.
class RunningDispatcher {
 public:
  // done_ is declared after stop_ and listening_, so both exist before the async task that uses
  // them starts.
  RunningDispatcher(RunConfig config, testing::LogCapture& log)
      : done_(std::async(std::launch::async, [this, config, &log] {
          return runDispatcher(config, {.logger = &log.logger(),
                                        .stop = stop_.get_token(),
                                        .onListening = [this](int port) { listening_.set_value(port); }});
        })) {}
  // Stops and waits. If the task outlives finish's 30 s, the std::async future's destructor still
  // blocks until it ends.
  ~RunningDispatcher() { (void)finish(); }

  // Call at most once, since a promise's future can be taken only once.
  bool listening() { return listening_.get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready; }
  // Stops it like a signal does; the result, or an error if it did not end.
  Status finish() {
    stop_.request_stop();
    // After an earlier finish has called get(), done_ is no longer valid. The destructor's call
    // then just returns success.
    if (!done_.valid()) return {};
    if (done_.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return fail("still running");
    return done_.get();
  }

 private:
  std::stop_source stop_;
  std::promise<int> listening_;
  std::future<Status> done_;
};

// Polls every 10 ms. The condition is checked before the deadline, so it returns false only after
// the limit has passed.
bool waitUntil(const std::function<bool()>& cond, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The server is closed without grace: a request still checking a slot goes on after the command
// has returned, and must still find the dispatcher it works for.
TEST(DispatcherRun, ARequestCutOffAtShutdownOutlivesTheCommandSafely) {
  testing::LogCapture log;
  testing::FakeSlot slot("tolvo-slot-1");
  std::mutex mu;
  std::condition_variable cv;
  bool checking = false, released = false;
  // Signals that the request reached the slot, then holds it until the test sets `released`.
  slot.onHealthz([&] {
    std::unique_lock lock(mu);
    checking = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
  });
  RunConfig config = baseConfig();
  config.noRelay = true;
  config.slots = {"tolvo-slot-1=" + slot.url()};
  std::promise<int> port;
  std::stop_source stop;
  auto done = std::async(std::launch::async, [&] {
    return runDispatcher(config, {.logger = &log.logger(),
                                  .stop = stop.get_token(),
                                  .onListening = [&](int p) { port.set_value(p); }});
  });
  const int p = port.get_future().get();
  // The request's result is ignored: the server closes its connection, but the dispatcher's own
  // work on it goes on.
  std::thread request([p] {
    (void)base::HttpClient(std::chrono::seconds(20))
        .postJSON(fmt::format("http://127.0.0.1:{}/wakeup", p),
                  R"({"event":"issue_comment","repo":"o/r","issue":7,"comment":"/claude go","user":"alice"})");
  });
  {
    std::unique_lock lock(mu);
    // Stop only once the request is inside the health check, so the shutdown really cuts it off.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return checking; }));
  }
  stop.request_stop();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // The command returns successfully while the request is still blocked in the slot.
  EXPECT_TRUE(done.get());
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  request.join();
  // The cut-off request finishes its work on the dispatcher: the slot gets the dispatch.
  EXPECT_TRUE(waitUntil([&] { return !slot.wakeupBodies().empty(); }));
}

// A message posted before the start is never delivered, and plain chat is ignored. "  !Claude"
// with leading spaces and a capital is accepted, and its rest becomes the intent. The homeserver
// URL has "//" appended to test slash trimming.
TEST(DispatcherRunMatrix, ClaudeMessagesInAnyJoinedRoomReachASlot) {
  testing::TempDir home;
  testing::ScopedEnv env{{"HOME", home.str()}, {"MATRIX_SYNC_TOKEN", std::nullopt},
                         {"TOLVO_CREDENTIALS_PATH", std::nullopt}};
  testing::FakeHomeserver hs("sync-token", "@dispatcher:kobu.dev");
  hs.addJoinedRoom("!ops:kobu.dev");
  hs.postMessage("!ops:kobu.dev", "@alice:kobu.dev", "!claude from before the start");
  testing::FakeSlot slot("tolvo-slot-1");
  RunConfig config = baseConfig();
  config.noRelay = true;
  config.slots = {"tolvo-slot-1=" + slot.url()};
  config.matrixSyncToken = "sync-token";
  config.matrixHomeserver = hs.url() + "//";
  testing::LogCapture log;
  {
    RunningDispatcher d(config, log);
    ASSERT_TRUE(d.listening());
    // New messages are posted only after the initial sync, so they arrive inside the loop.
    ASSERT_TRUE(waitUntil([&] { return log.contains("matrix sync: initial sync complete, entering loop"); }));
    hs.postMessage("!ops:kobu.dev", "@alice:kobu.dev", "just chatting");
    hs.postMessage("!ops:kobu.dev", "@alice:kobu.dev", "  !Claude fix the build");
    ASSERT_TRUE(waitUntil([&] { return !slot.wakeupBodies().empty(); }));
    ASSERT_TRUE(d.finish());
  }
  auto bodies = slot.wakeupBodies();
  // Exactly one dispatch: only the "!Claude" message sent after the start.
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_THAT(bodies[0], HasSubstr(R"("intent":"fix the build")"));
  EXPECT_THAT(bodies[0], HasSubstr(R"("matrix_room_id":"!ops:kobu.dev")"));
  EXPECT_THAT(bodies[0], ::testing::Not(HasSubstr("from before the start")));
  EXPECT_TRUE(log.contains("dispatcher: matrix sync started homeserver=" + hs.url() + "//"));
  EXPECT_TRUE(log.contains("matrix sync: running as @dispatcher:kobu.dev"));
  // The token came from the flag, so no auto-discovery is logged.
  EXPECT_EQ(log.find("dispatcher: matrix sync token auto-discovered"), "");
  EXPECT_EQ(log.find("dispatcher: matrix sync exited"), "");
  // Trailing slashes are gone from the requests' paths.
  for (const auto& r : hs.requests()) EXPECT_THAT(r.target, ::testing::StartsWith("/_matrix/")) << r.target;
}

// Which token the loop uses: the flag, then MATRIX_SYNC_TOKEN, then the dispatcher's own
// credentials entry; with none, no loop at all.
TEST(DispatcherRunMatrix, SyncTokenDiscovery) {
  struct Case {
    const char* name;
    std::string flag;
    std::optional<std::string> env;
    std::string credentials;  // credentials.json, "" for none
    std::string wantToken;    // "" for no loop
    bool discovered = false;
  };
  // Holds a token for the dispatcher's own entry and one for a slot; only the dispatcher's may be
  // used.
  const std::string entry = R"({"tolvo-dispatcher":{"matrix_token":"from-file"},"tolvo-slot-1":{"matrix_token":"slot"}})";
  // The fourth case sets MATRIX_SYNC_TOKEN to empty, which is skipped like an unset variable.
  const Case cases[] = {
      {"flag first", "from-flag", "from-env", entry, "from-flag"},
      {"then the environment", "", "from-env", entry, "from-env"},
      {"then the credentials entry", "", std::nullopt, entry, "from-file", true},
      {"an entry without a Matrix token", "", "", R"({"tolvo-dispatcher":{"forgejo_token":"f"}})", ""},
      {"another slot's entry is not ours", "", std::nullopt, R"({"tolvo-slot-1":{"matrix_token":"slot"}})", ""},
      {"an unreadable file is no error", "", std::nullopt, "{not json", ""},
      {"nothing at all", "", std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir home;
    // With no credentials text, no file is written at all.
    if (!c.credentials.empty()) home.write(".config/tolvo/credentials.json", c.credentials);
    testing::ScopedEnv env{{"HOME", home.str()}, {"MATRIX_SYNC_TOKEN", c.env},
                           {"TOLVO_CREDENTIALS_PATH", std::nullopt}};
    // Only "from-file" is valid here: other tokens end the loop at whoami, which is logged.
    testing::FakeHomeserver hs("from-file", "@dispatcher:kobu.dev");
    RunConfig config = baseConfig();
    config.noRelay = true;
    config.matrixSyncToken = c.flag;
    config.matrixHomeserver = hs.url();
    testing::LogCapture log;
    {
      RunningDispatcher d(config, log);
      ASSERT_TRUE(d.listening());
      // For a loop that starts, wait for its whoami. An invalid token also waits for the exit log
      // so it can be checked after finish.
      if (!c.wantToken.empty()) {
        ASSERT_TRUE(hs.waitForCount(testing::FakeHomeserver::kWhoamiPath, 1));
        if (c.wantToken != "from-file") {
          ASSERT_TRUE(waitUntil([&] { return !log.find("dispatcher: matrix sync exited: ").empty(); }));
        }
      }
      ASSERT_TRUE(d.finish());
    }
    EXPECT_EQ(log.contains("dispatcher: matrix sync token auto-discovered from credentials.json (tolvo-dispatcher)"),
              c.discovered);
    if (c.wantToken.empty()) {
      // Without a token no loop starts, so the homeserver sees no requests and nothing is logged
      // as started.
      EXPECT_TRUE(hs.requests().empty());
      EXPECT_EQ(log.find("dispatcher: matrix sync started"), "");
      continue;
    }
    // The first homeserver request carries the token that was chosen.
    EXPECT_EQ(hs.requests().at(0).header("Authorization"), "Bearer " + c.wantToken);
    EXPECT_TRUE(log.contains("dispatcher: matrix sync started homeserver=" + hs.url()));
    // Any token but "from-file" ends at whoami with HTTP 401, logged with the homeserver's body.
    // The valid token logs no exit.
    if (c.wantToken != "from-file")
      EXPECT_EQ(log.find("dispatcher: matrix sync exited: "),
                "dispatcher: matrix sync exited: whoami: Matrix GET /_matrix/client/v3/account/whoami: HTTP 401: "
                R"({"errcode":"M_UNKNOWN_TOKEN","error":"Invalid access token"})");
    else
      EXPECT_EQ(log.find("dispatcher: matrix sync exited"), "");
  }
}

}  // namespace
}  // namespace tolvo::dispatcher
