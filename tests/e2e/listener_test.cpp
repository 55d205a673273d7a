// `tolvo agent wakeup` run as a user runs it: start-up messages, endpoints, filters, the
// on-dispatch command, signals and deregistration, against an in-process relay.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/http_client.h"
#include "base/process.h"
#include "e2e/tolvo_runner.h"
#include "fakes/recording_server.h"
#include "fakes/tempdir.h"

namespace tolvo::testing {
namespace {

using namespace std::chrono_literals;

// Returns the last line of a newline-terminated string with its newline: for "a\nb\n", end is 3,
// rfind from index 2 finds the newline at 1, and the result is "b\n". With no earlier newline,
// rfind gives npos and npos + 1 wraps to 0, so the whole string comes back.
std::string lastLine(const std::string& err) {
  auto end = err.size() - 1;
  return err.substr(err.rfind('\n', end - 1) + 1);
}

// A listener running as a child process; both of its output streams are collected as they come.
struct Listener : TolvoProcess {
  Listener(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {},
           std::string cwd = "")
      : TolvoProcess(withCommand(std::move(args)), std::move(env), std::move(cwd)) {}
  // Static so the member initializer can call it before the TolvoProcess base exists; it puts
  // "agent wakeup" in front of the caller's flags.
  static std::vector<std::string> withCommand(std::vector<std::string> args) {
    args.insert(args.begin(), {"agent", "wakeup"});
    return args;
  }
};

// The client is static, so every call shares one 30-second client. A failed send records a
// non-fatal failure and returns an empty response, so the checks that follow fail on its fields.
base::HttpResponse call(const std::string& method, const std::string& url, std::string body = "") {
  static const base::HttpClient client(std::chrono::seconds(30));
  auto r = client.send({method, url, {{"Content-Type", "application/json"}}, std::move(body)});
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : base::HttpResponse{};
}

TEST(WakeupListener, ServesFiltersHandsOverAndDeregistersOnSigterm) {
  RecordingServer relay;
  relay.answer("/register", {200, "ok"});
  TempDir dir;
  const std::string log = dir.str() + "/wakeup.log", fifo = dir.str() + "/events";
  // Only the FIFO's path matters here: --event-pipe needs an existing FIFO to be given.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // nobody reads it: dispatches go to the command
  const int port = freePort();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  Listener listener({"--all", "--relay", relay.url(), "--repo", "o/r", "--url", "http://10.9.8.7:1/wakeup",
                     "--port", std::to_string(port), "--slot", "tolvo-slot-7", "--log-file", log,
                     "--events", " dispatch, action_run ,,", "--workflows", "ci.yml", "--event-pipe", fifo,
                     "--on-dispatch",
                     "echo \"to-stdout:$DISPATCH_INTENT\"; echo to-stderr >&2; cat > '" + dir.str() + "/input'"});
  // Startup lines go to standard error, and the last one says the listener is ready, so waiting
  // for it means every line before it is already there.
  ASSERT_TRUE(listener.waitForErr("wakeup listener ready")) << listener.err();
  // The event filter " dispatch, action_run ,," comes back trimmed, with the empty entries dropped
  // and sorted: "action_run,dispatch".
  EXPECT_EQ(listener.err(), "logging to " + log + "\n"
                            "registered: relay=" + relay.url() + " repo=o/r url=http://10.9.8.7:1/wakeup\n"
                            "event filter: action_run,dispatch\n"
                            "workflow filter: ci.yml\n"
                            "wakeup listener ready on :" + std::to_string(port) + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  // The log is created readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto health = call("GET", base + "/healthz");
  EXPECT_EQ(health.body, "{\"slot\":\"tolvo-slot-7\",\"status\":\"ok\"}\n");

  // Each of the four bodies tests one filter case: comment fails the event filter; deploy passes
  // the event filter but not the ci.yml workflow filter; ci and dispatch pass both.
  const std::string comment = R"({"event":"issue_comment","comment":"not for us"})";
  const std::string deploy = R"({"event":"action_run","workflow":"deploy.yml","status":"success"})";
  const std::string ci = R"({"event":"action_run","workflow":"ci.yml","status":"failure"})";
  const std::string dispatch = R"({"event":"dispatch","intent":"fix it","issue":4,"repo":"o/r"})";
  // Every event gets 200 with an empty body, including the ones the filters drop.
  for (const auto& body : {comment, deploy, ci, dispatch}) {
    auto r = call("POST", base + "/wakeup", body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
  }
  // The command's standard output goes to our standard error, never into the WAKEUP log.
  ASSERT_TRUE(listener.waitForErr("to-stdout:fix it\n")) << listener.err();
  ASSERT_TRUE(listener.waitForErr("to-stderr\n")) << listener.err();
  // Only the two events that passed both filters are written as WAKEUP lines, in arrival order.
  EXPECT_EQ(dir.read("wakeup.log"), "WAKEUP " + ci + "\nWAKEUP " + dispatch + "\n");
  EXPECT_EQ(listener.out(), "");

  auto pending = call("GET", base + "/pending");
  EXPECT_EQ(pending.header("Content-Type"), "application/json");
  // /pending returns every event received, filtered or not, in arrival order, and reading it
  // empties it: the second call returns "[]".
  EXPECT_EQ(pending.body, "[" + comment + "," + deploy + "," + ci + "," + dispatch + "]\n");
  EXPECT_EQ(call("GET", base + "/pending").body, "[]\n");

  EXPECT_EQ(listener.stop(SIGTERM), 0);
  EXPECT_THAT(listener.err(), ::testing::EndsWith("shutting down...\nderegistered\n"));
  // The command's `cat` writes the input file only when its standard input ends. The loop polls
  // for the file for up to 5 s (500 × 10 ms).
  for (int i = 0; i < 500 && !std::filesystem::exists(dir.path() / "input"); ++i) std::this_thread::sleep_for(10ms);
  // The command got exactly the dispatch body on standard input, with no trailing newline.
  EXPECT_EQ(dir.read("input"), dispatch);

  auto reqs = relay.requests();
  // Exactly two relay requests: the registration at start and the deregistration on SIGTERM. Both
  // carry the same body.
  ASSERT_EQ(reqs.size(), 2u);
  const std::string reg = R"({"repo":"o/r","url":"http://10.9.8.7:1/wakeup"})";
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/register");
  EXPECT_EQ(reqs[0].body, reg);
  EXPECT_EQ(reqs[1].method, "DELETE");
  EXPECT_EQ(reqs[1].body, reg);
}

// The slot from TOLVO_SLOT with --port given: the port stays, the log goes to its default place,
// and SIGINT ends the listener as SIGTERM does.
TEST(WakeupListener, DetectedSlotDefaultLogAndSigint) {
  RecordingServer relay;
  relay.answer("/register", {200, "ok"});
  // The pid makes the slot name, and so the default log path, unique to this run. The log is
  // removed before and after so a stale file cannot satisfy the check.
  const std::string slot = "tolvo-e2e-" + std::to_string(::getpid());
  const std::string log = "/tmp/wakeup-" + slot + ".log";
  std::filesystem::remove(log);
  const int port = freePort();
  {
    // No --repo is given, so the registration body below shows the default repo with the issue
    // number added.
    Listener listener({"--issue", "12", "--relay", relay.url(), "--url", "http://h:1/wakeup", "--port",
                       std::to_string(port)},
                      {{"TOLVO_SLOT", slot}});
    // With the slot taken from TOLVO_SLOT, the explicit --port is still the one used.
    ASSERT_TRUE(listener.waitForErr("wakeup listener ready on :" + std::to_string(port) + "\n")) << listener.err();
    EXPECT_THAT(listener.err(), ::testing::StartsWith("logging to " + log + "\n"));
    EXPECT_EQ(call("GET", "http://127.0.0.1:" + std::to_string(port) + "/healthz").body,
              "{\"slot\":\"" + slot + "\",\"status\":\"ok\"}\n");
    EXPECT_EQ(listener.stop(SIGINT), 0);
    EXPECT_THAT(listener.err(), ::testing::EndsWith("shutting down...\nderegistered\n"));
  }
  std::filesystem::remove(log);
  // The scope above has ended, so the listener is gone and its DELETE has already reached the
  // relay.
  ASSERT_EQ(relay.requests().size(), 2u);
  EXPECT_EQ(relay.requests()[0].body, R"({"repo":"kobu/monorepo","issue":12,"url":"http://h:1/wakeup"})");
}

TEST(WakeupListener, AnotherListenerOnThePortMeansExitZeroWithoutRegistering) {
  RecordingServer relay, running;
  // Anything answering /healthz with 200 on the port counts as a running listener.
  running.answer("/healthz", {200, ""});
  auto r = runTolvo({"agent", "wakeup", "--all", "--relay", relay.url(), "--port", std::to_string(running.port()),
                     "--slot", "s", "--log-file", ""});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "wakeup listener already running on :" + std::to_string(running.port()) +
                       " — exiting (idempotent)\n");
  // The relay saw no requests, so the check for an existing listener comes before registration.
  EXPECT_TRUE(relay.requests().empty());
}

// A stand-in for the pi agent: a shell script with the given body.
std::string stubPi(const TempDir& dir, const std::string& body) {
  auto path = dir.write("pi", "#!/bin/sh\n" + body);
  // owner_all sets the mode to read, write and execute for the owner only, so the listener can run
  // the script.
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path.string();
}

TEST(WakeupListener, PiBackendTakesDispatchesAndLeavesWithTheListener) {
  RecordingServer relay;
  relay.answer("/register", {200, "ok"});
  TempDir dir;
  const std::string got = dir.str() + "/got";
  // The script writes its argv as the first line of got, signals readiness with one JSON line,
  // then copies each stdin line into got. It writes "bye" after stdin closes, so "bye" proves the
  // listener closed the pipe on shutdown.
  const std::string pi = stubPi(dir, "echo \"$@\" > '" + got + "'\n"
                                     "echo '{\"type\":\"ready\"}'\n"
                                     "while IFS= read -r line; do printf '%s\\n' \"$line\" >> '" + got + "'; done\n"
                                     "echo bye >> '" + got + "'\n");
  const int port = freePort();
  Listener listener({"--all", "--relay", relay.url(), "--url", "http://h:1/wakeup", "--port",
                     std::to_string(port), "--slot", "s", "--log-file", "", "--backend", "pi-rpc",
                     "--pi-binary", pi, "--pi-model", "m1", "--pi-cwd", dir.str()});
  ASSERT_TRUE(listener.waitForErr("wakeup listener ready")) << listener.err();
  EXPECT_THAT(listener.err(), ::testing::HasSubstr("pi rpc backend ready (pid "));
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(call("POST", base + "/wakeup", R"({"event":"issue_comment","user":"u","comment":"c"})").status, 200);
  EXPECT_EQ(call("POST", base + "/wakeup", R"({"event":"dispatch","intent":"go"})").status, 200);

  EXPECT_EQ(listener.stop(SIGTERM), 0);
  EXPECT_THAT(listener.err(), ::testing::EndsWith("shutting down...\nderegistered\n"));
  // Idle: the comment sent nothing, the dispatch a prompt; the child saw its input close.
  EXPECT_EQ(dir.read("got"), "--mode rpc --model m1 --cwd " + dir.str() + "\n"
                             "{\"id\":\"req_1\",\"type\":\"prompt\",\"message\":\"[Dispatch] go\"}\nbye\n");
}

TEST(WakeupListener, APiThatExitsBeforeReadyMeansDeregistering) {
  RecordingServer relay;
  relay.answer("/register", {200, "ok"});
  TempDir dir;
  auto r = runTolvo({"agent", "wakeup", "--all", "--relay", relay.url(), "--url", "http://h:1/wakeup",
                     "--port", std::to_string(freePort()), "--slot", "s", "--log-file", "",
                     "--backend", "pi-rpc", "--pi-binary", stubPi(dir, "exit 3\n")});
  // The script exits with 3 before printing ready, but the listener's own status is 1.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(lastLine(r.err), "starting pi rpc backend: pi process exited before sending ready\n");
  // Registration happened before the backend start failed, and the second request is the DELETE
  // that undoes it.
  ASSERT_EQ(relay.requests().size(), 2u);
  EXPECT_EQ(relay.requests()[1].method, "DELETE");
}

TEST(WakeupListener, StartFailures) {
  RecordingServer relay;
  relay.answer("/register", {200, "ok"});
  TempDir dir;
  const std::string port = std::to_string(freePort());
  const std::string log = dir.str() + "/never.log";

  // No registration target: fails before opening the log or contacting anyone.
  auto r = runTolvo({"agent", "wakeup", "--relay", relay.url(), "--port", port, "--slot", "s", "--log-file", log});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(lastLine(r.err), "one of --issue, --branch, or --all is required\n");
  // Argument checks come before the log is opened: the log file was never created and the relay
  // was never contacted.
  EXPECT_FALSE(std::filesystem::exists(log));
  EXPECT_TRUE(relay.requests().empty());

  r = runTolvo({"agent", "wakeup", "--all", "--relay", relay.url(), "--port", port, "--slot", "s",
                "--log-file", dir.str() + "/no/such/dir/w.log"});
  // The log is opened before registering, so an open failure leaves the relay untouched.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(lastLine(r.err), "opening log file " + dir.str() + "/no/such/dir/w.log: open " + dir.str() +
                                 "/no/such/dir/w.log: no such file or directory\n");
  EXPECT_TRUE(relay.requests().empty());

  // The backend name is compared exactly; the registration already made stays.
  const std::vector<std::string> common = {"agent", "wakeup", "--all", "--relay", relay.url(), "--url",
                                           "http://h:1/wakeup", "--port", port, "--slot", "s", "--log-file", ""};
  auto args = common;
  args.insert(args.end(), {"--backend", "PI-RPC"});
  // "PI-RPC" fails where "pi-rpc" is accepted, and only after the POST to /register.
  r = runTolvo(args);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(lastLine(r.err), "unknown --backend \"PI-RPC\" (want claude or pi-rpc)\n");
  ASSERT_EQ(relay.requests().size(), 1u);
  EXPECT_EQ(relay.requests()[0].method, "POST");

  // Something else holds the port (its /healthz is no listener's): serving fails after the
  // registration, which stays.
  RecordingServer squatter;
  // common[8] is the value after --port, so only the port changes.
  args = common;
  // The squatter has no /healthz route, so the already-running check does not match and the
  // listener goes on to bind.
  args[8] = std::to_string(squatter.port());
  r = runTolvo(args);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(lastLine(r.err), "listen tcp 0.0.0.0:" + args[8] + ": address already in use\n");
  ASSERT_EQ(relay.requests().size(), 2u);
  // The second request is another POST: a failed bind deregisters nothing.
  EXPECT_EQ(relay.requests()[1].method, "POST");

  // A non-2xx answer from /register ends the run with the relay's status code and body in the
  // message.
  relay.answer("/register", {409, "taken"});
  r = runTolvo(common);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(lastLine(r.err), "registering with relay: relay returned HTTP 409: taken\n");
}

}  // namespace
}  // namespace tolvo::testing
