/*
 * Assembles and runs a dispatcher from its command flags, and asks a running one to broadcast.
 * runDispatcher checks the slot flags and the room routing before any network call. It resolves
 * the Forgejo token and the URL it announces, then builds the dispatcher around an HTTP commenter.
 * Unless --no-relay is set, it registers with the relay and a RelayRefresher thread re-registers
 * it. When a sync token is found it starts a Matrix sync loop, then serves HTTP until the shutdown
 * watcher deregisters and closes the server. The Matrix loop is joined before runDispatcher
 * returns. runBroadcast posts one event to a dispatcher on 127.0.0.1.
 */
#include "dispatcher/run.h"

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/core.h>

#include "agent/relay.h"
#include "agent/credentials.h"
#include "base/env.h"
#include "base/fs.h"
#include "base/http_client.h"
#include "base/http_server.h"
#include "base/json.h"
#include "base/signals.h"
#include "base/text.h"
#include "dispatcher/commenter.h"
#include "dispatcher/dispatcher.h"
#include "matrix/sync/sync.h"

namespace tolvo::dispatcher {
namespace {

struct NameValue {
  std::string name, value;
};

// Splits at the first "=" only, so URLs with queries and base64 tokens keep their own "=".
std::optional<NameValue> splitNameValue(const std::string& text) {
  auto eq = text.find('=');
  // Rejects a missing "=", an empty name (eq == 0) and an empty value: for "a=", eq is 1 and the
  // size is 2, so it fails.
  if (eq == std::string::npos || eq == 0 || eq + 1 == text.size()) return std::nullopt;
  return NameValue{text.substr(0, eq), text.substr(eq + 1)};
}

// Sets one field of the named slots; with a repeated --slot name, the last one is the slot kept.
Status applyNamed(std::vector<SlotConfig>& slots, const std::vector<std::string>& values,
                  const char* flag, const char* what, std::string SlotConfig::*field) {
  for (const auto& v : values) {
    auto nv = splitNameValue(v);
    // Stops at the first bad value; values before it have already been written to their slots.
    if (!nv) return failf("invalid {} {}: expected name={}", flag, base::quote(v), what);
    // Searched from the back: for slots tolvo-slot-1, b, b, a "b=..." value lands on index 2 and
    // index 1 keeps its empty field.
    auto it = std::find_if(slots.rbegin(), slots.rend(), [&](const SlotConfig& s) { return s.Name == nv->name; });
    if (it == slots.rend()) return failf("{} {}: no --slot named {}", flag, base::quote(v), base::quote(nv->name));
    (*it).*field = nv->value;
  }
  return {};
}

// Removes the prefix once, and only at the start.
std::string stripPrefix(std::string s, std::string_view prefix) {
  if (s.starts_with(prefix)) s.erase(0, prefix.size());
  return s;
}

// Order: the flag, then MATRIX_BOT_TOKEN, then the trimmed file under ~/.config/tolvo; no home
// directory or an unreadable file gives "".
std::string matrixBotToken(const std::string& flag) {
  if (!flag.empty()) return flag;
  if (auto env = base::getEnv("MATRIX_BOT_TOKEN"); !env.empty()) return env;
  auto home = base::homeDir();
  if (!home) return "";
  auto text = base::readFile((std::filesystem::path(*home) / ".config/tolvo/matrix-bot-token").string());
  return text ? std::string(base::trimSpace(*text)) : "";
}

// The embedded loop's token: the flag, then MATRIX_SYNC_TOKEN, then the dispatcher's own entry
// in credentials.json. An unreadable credentials file only means there is no token there.
std::string matrixSyncToken(const std::string& flag, base::Logger& log) {
  if (!flag.empty()) return flag;
  if (auto env = base::getEnv("MATRIX_SYNC_TOKEN"); !env.empty()) return env;
  auto creds = agent::loadAllCredentials();
  if (!creds) return "";
  auto it = creds->find("tolvo-dispatcher");
  if (it == creds->end() || it->second.MatrixToken.empty()) return "";
  log.log("dispatcher: matrix sync token auto-discovered from credentials.json (tolvo-dispatcher)");
  return it->second.MatrixToken;
}

// Re-registers every `every` until stopped; owned and joined by the running command.
class RelayRefresher {
 public:
  // The thread waits `every` between attempts. A failed refresh is only logged and the loop goes
  // on. Destroying the object stops and joins the jthread.
  RelayRefresher(base::Logger& log, std::chrono::nanoseconds every, std::string relay, std::string repo,
                 std::string wakeupURL)
      : thread_([=, &log](std::stop_token stop) {
          std::mutex mu;
          std::condition_variable_any cv;
          while (true) {
            std::unique_lock lock(mu);
            // The predicate is never true, so the wait ends only when `every` runs out or a stop
            // is requested. A stop wakes it at once.
            cv.wait_for(lock, stop, every, [] { return false; });
            // Checked after the wait, so a stop during the wait ends the thread without one more
            // registration.
            if (stop.stop_requested()) return;
            if (auto st = agent::relayCall("POST", relay + "/register", repo, 0, "", wakeupURL))
              log.log("dispatcher: relay registration refreshed relay={} url={}", relay, wakeupURL);
            else
              log.log("dispatcher: relay re-register failed: {}", st.error().message());
          }
        }) {}

 private:
  std::jthread thread_;
};

}  // namespace

// Keeps the flag order and allows repeated names. An empty list is not an error here;
// runDispatcher rejects it.
Result<std::vector<SlotConfig>> parseSlotFlags(const std::vector<std::string>& values) {
  std::vector<SlotConfig> slots;
  for (const auto& v : values) {
    auto nv = splitNameValue(v);
    if (!nv) return failf("invalid --slot {}: expected name=URL", base::quote(v));
    slots.push_back({nv->name, nv->value, "", ""});
  }
  return slots;
}

Status applySlotTokens(std::vector<SlotConfig>& slots, const std::vector<std::string>& values) {
  return applyNamed(slots, values, "--slot-token", "token", &SlotConfig::Token);
}

Status applySlotMatrixRooms(std::vector<SlotConfig>& slots, const std::vector<std::string>& values) {
  return applyNamed(slots, values, "--slot-matrix-room", "roomID", &SlotConfig::MatrixRoomID);
}

// Flag, token and routing errors return before any relay call, listen or thread start. After serve
// returns, a requested stop makes the result success whatever serve reported.
Status runDispatcher(const RunConfig& config, const RunEnvironment& env) {
  base::Logger& log = env.logger ? *env.logger : base::stdLogger();

  auto slots = parseSlotFlags(config.slots);
  if (!slots) return std::unexpected(slots.error());
  if (slots->empty()) return fail("at least one --slot is required");
  if (auto st = applySlotTokens(*slots, config.slotTokens); !st) return st;
  if (auto st = applySlotMatrixRooms(*slots, config.slotMatrixRooms); !st) return st;

  std::string token = config.forgejoToken;
  if (token.empty()) {
    auto host = stripPrefix(stripPrefix(config.forgejoURL, "https://"), "http://");
    auto found = agent::resolveToken(host);
    if (!found)
      return failf("no Forgejo token: {} (set --forgejo-token or FORGEJO_TOKEN, or configure tea)",
                   found.error().message());
    token = *found;
  }

  std::string selfURL = config.selfURL;
  if (selfURL.empty()) {
    // The detected URL uses config.port, not the port the server binds, so a port of 0 is
    // announced as ":0".
    auto ip = agent::lanIP();
    if (!ip) return failWrap("detecting LAN IP", ip.error());
    selfURL = fmt::format("http://{}:{}", *ip, config.port);
  }
  // The same URL is sent on registration, each refresh and deregistration.
  const std::string wakeupURL = selfURL + "/wakeup";

  auto commenter = std::make_shared<HTTPCommenter>(
      config.forgejoURL, token, std::make_shared<base::HttpClient>(std::chrono::seconds(10)));
  const std::string botToken = matrixBotToken(config.matrixBotToken);
  // Exact lowercase match only, so "ANY" is rejected. The bot token has already been read by this
  // point.
  if (config.matrixRoomRouting != "any" && config.matrixRoomRouting != "bound")
    return failf("invalid --matrix-room-routing {}: expected any or bound", base::quote(config.matrixRoomRouting));

  // The dispatcher is held by a shared_ptr that is also handed to Router, so route handlers can
  // share ownership of it.
  std::shared_ptr<Dispatcher> dispatcher = NewDispatcher(config.repo, selfURL, config.relay, botToken, *slots, commenter,
                                  config.stateFile, {.logger = &log});
  dispatcher->setRoomBoundMatrix(config.matrixRoomRouting == "bound");
  dispatcher->load();
  dispatcher->startDrain();

  std::unique_ptr<RelayRefresher> refresher;
  // With --no-relay there is no registration, no refresher and no deregistration at shutdown.
  if (config.noRelay) {
    log.log("dispatcher: --no-relay set — skipping relay registration; Forgejo events disabled");
  } else {
    // Unlike a refresh, a failed first registration ends the command before the server exists.
    if (auto st = agent::relayCall("POST", config.relay + "/register", config.repo, 0, "", wakeupURL); !st)
      return failWrap("registering with relay", st.error());
    log.log("dispatcher: registered wildcard with relay relay={} repo={} url={}", config.relay,
            config.repo, wakeupURL);
    refresher = std::make_unique<RelayRefresher>(log, env.relayRefresh, config.relay, config.repo, wakeupURL);
  }

  base::HttpServer server;
  dispatcher->Router(server, dispatcher);

  // The first SIGINT or SIGTERM (or the test's stop) deregisters and closes the server at once.
  base::ShutdownWatcher shutdown(env.stop, [&] {
    log.log("dispatcher: shutting down...");
    if (!config.noRelay)
      if (auto st = agent::relayCall("DELETE", config.relay + "/register", config.repo, 0, "", wakeupURL); !st)
        log.log("dispatcher: deregister failed: {}", st.error().message());
    server.stop(std::chrono::nanoseconds::zero());
  });

  // The embedded Matrix loop: every joined room, every sender; "!claude" messages become requests.
  // It is stopped and joined before this function returns, so its callback never outlives the
  // dispatcher.
  std::jthread matrixLoop;
  // With no token from any source, no Matrix loop is started.
  if (const std::string syncToken = matrixSyncToken(config.matrixSyncToken, log); !syncToken.empty()) {
    std::string homeserver = config.matrixHomeserver;
    while (homeserver.ends_with('/')) homeserver.pop_back();
    auto client = std::make_shared<matrix::matrixSyncClient>(
        homeserver, syncToken, std::make_shared<base::HttpClient>(matrix::matrixSyncClient::kTimeout));
    // The message callback holds a raw dispatcher pointer. It stays valid because the loop is
    // joined below while `dispatcher` is still in scope.
    auto syncer = std::make_shared<matrix::matrixSyncer>(
        client, "", true,
        [d = dispatcher.get()](const std::string& room, const std::string& sender, const std::string& body) {
          d->onMatrixMessage(room, sender, body);
        },
        [&log](std::string_view line) { log.print(line); });
    // The jthread's stop token ends Run. An error is logged and does not fail the command.
    matrixLoop = std::jthread([syncer, &log](std::stop_token stopLoop) {
      if (auto st = syncer->Run(stopLoop); !st) log.log("dispatcher: matrix sync exited: {}", st.error().message());
    });
    log.log("dispatcher: matrix sync started homeserver={}", config.matrixHomeserver);
  }

  // Listens on all interfaces. With port 0 the bound port is the one passed to onListening, while
  // the log line shows config.port.
  auto port = server.listen("0.0.0.0", config.port);
  Status served;
  if (!port) {
    // A listen failure is kept and still goes through the teardown below.
    served = std::unexpected(port.error());
  } else {
    log.log("dispatcher: listening on :{}", config.port);
    if (env.onListening) env.onListening(*port);
    // Blocks until the shutdown callback stops the server.
    served = server.serve();
  }
  // Read before teardown, so a serve result caused by the requested stop is turned into success.
  const bool stopped = shutdown.stopRequested();
  // Only joinable when a sync token started the loop.
  if (matrixLoop.joinable()) {
    matrixLoop.request_stop();
    matrixLoop.join();
  }
  shutdown.finish();
  if (stopped) return {};
  return served;
}

// Sends {"event","message"} as JSON. A status of 300 or more becomes an error carrying the trimmed
// body. Otherwise the trimmed body is written to `out` with a newline.
Status runBroadcast(int dispatcherPort, const std::string& event, const std::string& message,
                    std::ostream& out) {
  base::OrderedJson body = {{"event", event}, {"message", message}};
  auto resp = base::sharedHttpClient().postJSON(
      fmt::format("http://127.0.0.1:{}/broadcast", dispatcherPort), base::toJSON(body));
  if (!resp) return failWrap("posting to dispatcher", resp.error());
  const std::string text(base::trimSpace(resp->body));
  if (resp->status >= 300) return failf("dispatcher returned HTTP {}: {}", resp->status, text);
  out << text << "\n";
  return {};
}

}  // namespace tolvo::dispatcher
