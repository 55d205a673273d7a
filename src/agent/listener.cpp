/*
 * Runs a slot's wakeup listener. runWakeup resolves slot and port, may point standard output at a
 * log, and returns at once if a listener already answers /healthz; otherwise it registers with the
 * relay, builds the delivery backend and an optional Matrix sync loop, serves until stopped, and
 * deregisters. Each incoming event passes through WakeupListener: it is first kept in the pending
 * queue, then, if it passes the event filter, written as one WAKEUP line and routed to the
 * backend. The server, refresher thread, Matrix thread and shutdown watcher share the listener and
 * the relay call. Their stop and join order decides whether anything can reach the relay after the
 * DELETE.
 */
#include "agent/listener.h"

#include <fcntl.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/core.h>

#include "agent/credentials.h"
#include "agent/pi_backend.h"
#include "agent/relay.h"
#include "agent/slot.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/signals.h"
#include "base/text.h"
#include "matrix/sync/sync.h"

namespace tolvo::agent {
namespace {

// A top-level key as a JSON text; absent, of another type, or a body that is not a JSON object
// gives "".
std::string textKey(const Result<base::Json>& parsed, std::string_view key) {
  // A failed parse or a non-object body gives "" for every key, so it counts as an event with no
  // type and no workflow.
  if (!parsed || !parsed->is_object()) return "";
  // A non-string value reads as absent, so a numeric workflow or room id is ignored.
  auto v = base::getString(*parsed, key);
  return v ? std::move(*v) : std::string();
}

// Joins in the set's sorted order, e.g. {dispatch, action_run} gives "action_run,dispatch".
std::string joinSet(const std::set<std::string>& set) {
  std::string out;
  for (const auto& s : set) {
    if (!out.empty()) out += ',';
    out += s;
  }
  return out;
}

// The Matrix loop seen through the listener's room seam.
class syncerRooms final : public roomWatcher {
 public:
  // Shares ownership, so the syncer lives as long as the listener holds this seam.
  explicit syncerRooms(std::shared_ptr<matrix::matrixSyncer> syncer) : syncer_(std::move(syncer)) {}
  void AddRoom(const std::string& roomID) override { syncer_->AddRoom(roomID); }

 private:
  std::shared_ptr<matrix::matrixSyncer> syncer_;
};

// The slot's own Matrix account, when its credentials entry has a token.
std::optional<slotCredentials> slotMatrixAccount(const std::string& slot) {
  // Any failure to load credentials just leaves Matrix off for the slot; the error is not
  // reported.
  auto creds = loadAllCredentials();
  if (!creds) return std::nullopt;
  auto it = creds->find(slot);
  if (it == creds->end() || it->second.MatrixToken.empty()) return std::nullopt;
  return it->second;
}

}  // namespace

// ---- filters ---------------------------------------------------------------------------------

std::set<std::string> parseFilterList(std::string_view text) {
  std::set<std::string> out;
  if (text.empty()) return out;
  // e.g. " dispatch, action_run ,,dispatch" gives {action_run, dispatch}; the set also drops
  // duplicates.
  for (const auto& part : base::split(text, ",")) {
    auto trimmed = base::trimSpace(part);
    if (!trimmed.empty()) out.emplace(trimmed);
  }
  return out;
}

bool eventFilter::passes(const std::string& event, const std::string& workflow) const {
  // An event missing from a non-empty event set fails at once, whatever its workflow.
  if (!events.empty() && !events.contains(event)) return false;
  // With workflows {ci.yml}, action_run with deploy.yml fails, but action_run with no workflow
  // passes.
  return workflows.empty() || workflow.empty() || workflows.contains(workflow);
}

// ---- the listener ------------------------------------------------------------------------------

void writeWakeupLine(int fd, std::string_view body) {
  std::string line;
  // The 8 extra bytes cover "WAKEUP " (7) and the newline.
  line.reserve(body.size() + 8);
  line += "WAKEUP ";
  line += body;
  line += '\n';
  std::string_view rest = line;
  // One write; the loop only finishes a write that a signal or a full disk cut short.
  while (!rest.empty()) {
    // A partial write continues from where it stopped; any error other than EINTR drops the rest
    // of the line.
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n > 0) rest.remove_prefix(static_cast<size_t>(n));
    else if (n < 0 && errno != EINTR) return;
  }
}

WakeupListener::WakeupListener(WakeupListenerOptions options) : options_(std::move(options)) {
  // After this, pending is never null, so the handlers use it without checks.
  if (!options_.pending) options_.pending = std::make_shared<pendingQueue>();
}

void WakeupListener::deliver(const std::string& eventType, const std::string& body) {
  // The line is written before routing, and both happen on the request thread before /wakeup
  // answers.
  writeWakeupLine(options_.wakeupFd, body);
  if (options_.backend) options_.backend->route(eventType, body);
}

void WakeupListener::handleWakeup(const std::string& body) {
  // Before any filter: a session that starts later must be able to see everything.
  options_.pending->Enqueue(body);
  const auto parsed = base::parseJSON(body);
  const std::string event = textKey(parsed, "event");
  // The body's event text is also the type given to the backend; a body without a text event is
  // routed as "".
  if (options_.filter.passes(event, textKey(parsed, "workflow"))) deliver(event, body);
  // A dispatch naming a reply room makes the Matrix loop listen there, filtered or not.
  if (options_.rooms) {
    if (auto room = textKey(parsed, "matrix_room_id"); !room.empty()) options_.rooms->AddRoom(room);
  }
}

void WakeupListener::handleMatrixMessage(const std::string& roomID, const std::string& sender,
                                         const std::string& text) {
  // The keys are inserted in alphabetical order, and OrderedJson keeps that order in the body.
  base::OrderedJson message = {{"comment", text},
                               {"event", "matrix_message"},
                               {"matrix_room_id", roomID},
                               {"matrix_source", true},
                               {"user", sender}};
  std::string body = base::toJSON(message, {.escapeHTML = true});
  options_.pending->Enqueue(body);
  deliver("matrix_message", body);
}

void WakeupListener::addRoutes(base::HttpServer& server,
                               const std::shared_ptr<WakeupListener>& listener) {
  // Each handler captures the shared_ptr by value and so keeps the listener alive.
  server.route("/wakeup", [listener](const httplib::Request& req, httplib::Response& res) {
    if (!base::requireMethod(req, res, "POST")) return;
    // Always answers 200 with an empty body, whether the body was empty, JSON or not.
    listener->handleWakeup(req.body);
    res.status = 200;
  });
  server.route("/pending", [listener](const httplib::Request& req, httplib::Response& res) {
    if (!base::requireMethod(req, res, "GET")) return;
    // Drain empties the queue, so a second GET returns [] until new events arrive.
    base::jsonAnswer(res, 200, renderPending(listener->options_.pending->Drain()));
  });
  server.route("/healthz", [listener](const httplib::Request&, httplib::Response& res) {
    // The status is set first, so with no slot the answer is still 200, with an empty body.
    res.status = 200;
    if (listener->options_.slot.empty()) return;
    base::OrderedJson health = {{"slot", listener->options_.slot}, {"status", "ok"}};
    base::jsonAnswer(res, 200, base::toJSON(health, {.escapeHTML = true}));
  });
  const auto& o = listener->options_;
  // The server's stop token is passed so the /thoughts handler can end together with the server.
  addThoughtsRoute(server, o.thoughtsPath.empty() ? thoughtsPath(o.slot) : o.thoughtsPath,
                   server.stopToken(), o.thoughts);
}

// ---- the command -------------------------------------------------------------------------------

std::vector<std::string> piArgs(const WakeupConfig& config) {
  std::vector<std::string> args;
  // e.g. a provider and cwd "/work" with no model give {"--provider", P, "--cwd", "/work"}.
  if (!config.piProvider.empty()) args.insert(args.end(), {"--provider", config.piProvider});
  if (!config.piModel.empty()) args.insert(args.end(), {"--model", config.piModel});
  if (!config.piCwd.empty()) args.insert(args.end(), {"--cwd", config.piCwd});
  return args;
}

Status runWakeup(const WakeupConfig& config, const WakeupEnvironment& env) {
  const LineSink diag = env.diag ? env.diag : LineSink(writeStderrLine);

  // Issue 0 means no issue, so one of the three targets must be named.
  if (config.issue == 0 && config.branch.empty() && !config.all)
    return fail("one of --issue, --branch, or --all is required");

  std::string slot = config.slot;
  int port = config.port;
  // Slot info is looked up only when slot or port was not given; a failed lookup keeps the
  // configured values.
  if (!(config.slotGiven && config.portGiven)) {
    if (auto info = currentSlotInfo()) {
      if (!config.slotGiven) slot = info->name;
      if (!config.portGiven) port = info->port;
    }
  }

  std::string logPath = config.logFile;
  // An explicitly given empty log file turns logging off; otherwise a named slot logs to
  // /tmp/wakeup-<slot>.log.
  if (!config.logFileGiven && !slot.empty()) logPath = "/tmp/wakeup-" + slot + ".log";
  if (!logPath.empty()) {
    const int fd = ::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return failWrap("opening log file " + logPath, osError("open " + logPath, errno));
    // This line goes out before the redirect, so it still reaches the original sink.
    diag(fmt::format("logging to {}\n", logPath));
    // Both the C++ and the C buffers are flushed first, so output already buffered does not end up
    // in the log file after dup2.
    std::cout.flush();
    std::fflush(stdout);
    const bool moved = ::dup2(fd, STDOUT_FILENO) >= 0;
    // errno is saved before close can change it.
    const int err = errno;
    ::close(fd);
    if (!moved) return failWrap("opening log file " + logPath, osError("dup2", err));
  }

  {
    // Any 200 from /healthz on this port within 2 seconds counts as a running listener, and the
    // command succeeds without registering.
    base::HttpClient probe(std::chrono::seconds(2));
    auto answer = probe.get(fmt::format("http://127.0.0.1:{}/healthz", port));
    if (answer && answer->status == 200) {
      diag(fmt::format("wakeup listener already running on :{} — exiting (idempotent)\n", port));
      return {};
    }
  }

  std::string url = config.url;
  if (url.empty()) {
    auto ip = lanIP();
    if (!ip) return failWrap("auto-detecting LAN IP", ip.error());
    // Without --url the relay is told to call this host's LAN address on the listen port.
    url = fmt::format("http://{}:{}/wakeup", *ip, port);
  }

  const std::string registerURL = config.relay + "/register";
  // Every call sends the same repo, issue, branch and url, so the refreshes and the final DELETE
  // all name one registration.
  auto relay = [&](const char* method) {
    return relayCall(method, registerURL, config.repo, config.issue, config.branch, url);
  };
  if (auto st = relay("POST"); !st) return failWrap("registering with relay", st.error());
  diag(fmt::format("registered: relay={} repo={} url={}\n", config.relay, config.repo, url));

  std::shared_ptr<dispatchBackend> backend;
  // A started pi child is asked to leave (and killed if it does not) however the command ends.
  struct piCloser {
    std::shared_ptr<piRPCBackend> pi;
    ~piCloser() {
      if (pi) (void)pi->close();
    }
  } piGuard;
  // An empty backend name also selects claude.
  if (config.backend == "claude" || config.backend.empty()) {
    backend = std::make_shared<dispatchRouter>(dispatchRouterOptions{
        .eventPipe = config.eventPipe, .onDispatch = config.onDispatch, .diag = diag});
  } else if (config.backend == "pi-rpc") {
    Result<std::shared_ptr<dispatchBackend>> started;
    if (env.startPiBackend) {
      started = env.startPiBackend(config.piBinary, piArgs(config), diag);
    } else if (auto pi = newPiRPCBackend(config.piBinary, piArgs(config), diag)) {
      started = *pi;
    } else {
      started = std::unexpected(pi.error());
    }
    // Registration has already happened, so a failed start undoes it with a DELETE before
    // returning.
    if (!started) {
      (void)relay("DELETE");  // nothing will answer at this URL
      return failWrap("starting pi rpc backend", started.error());
    }
    backend = std::move(*started);
    // The cast gives null when the injected backend is not a piRPCBackend, and the guard then
    // closes nothing.
    piGuard.pi = std::dynamic_pointer_cast<piRPCBackend>(backend);
  } else {
    return failf("unknown --backend {} (want claude or pi-rpc)", base::quote(config.backend));
  }

  eventFilter filter{parseFilterList(config.events), parseFilterList(config.workflows)};
  if (!filter.events.empty()) diag(fmt::format("event filter: {}\n", joinSet(filter.events)));
  if (!filter.workflows.empty()) diag(fmt::format("workflow filter: {}\n", joinSet(filter.workflows)));

  // The slot's own Matrix loop: only the rooms it is pointed at (or had joined), only the allowed
  // senders. Its messages go through the listener, which exists before the loop starts.
  std::shared_ptr<WakeupListener> listener;
  std::shared_ptr<matrix::matrixSyncer> syncer;
  const auto account = slotMatrixAccount(slot);
  if (account) {
    std::string homeserver = config.matrixHomeserver;
    while (homeserver.ends_with('/')) homeserver.pop_back();
    auto client = std::make_shared<matrix::matrixSyncClient>(
        homeserver, account->MatrixToken,
        std::make_shared<base::HttpClient>(matrix::matrixSyncClient::kTimeout));
    syncer = std::make_shared<matrix::matrixSyncer>(
        client, account->MatrixMXID, false,
        [&listener](const std::string& room, const std::string& sender, const std::string& text) {
          // listener is captured by reference: it is assigned before the loop thread starts, and
          // the thread is joined before this function returns.
          listener->handleMatrixMessage(room, sender, text);
        },
        [diag](std::string_view line) { diag(std::string(line) + "\n"); });
    // The syncer drops messages from senders not on this list.
    syncer->SetAllowedSenders(config.allowSenders);
  }

  // The command's queue uses kPendingTTL. Rooms named by events are passed on only when a syncer
  // exists.
  listener = std::make_shared<WakeupListener>(WakeupListenerOptions{
      .slot = slot,
      .filter = std::move(filter),
      .pending = std::make_shared<pendingQueue>(kPendingTTL),
      .backend = backend,
      .wakeupFd = STDOUT_FILENO,
      .rooms = syncer ? std::make_shared<syncerRooms>(syncer) : nullptr,
  });
  base::HttpServer server;
  WakeupListener::addRoutes(server, listener);

  // Re-registers for the life of the command; stopped and joined when it ends.
  std::jthread refresher([&](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    while (true) {
      // The predicate is never true, so the wait ends only after the refresh interval or on a stop
      // request; the check below tells the two apart.
      cv.wait_for(lock, stop, env.relayRefresh, [] { return false; });
      if (stop.stop_requested()) return;
      // A failed refresh is only logged, and the next interval tries again.
      if (auto st = relay("POST")) diag("relay registration refreshed\n");
      else diag(fmt::format("warning: relay re-register failed: {}\n", st.error().message()));
    }
  });

  // Stopped by the watcher below before the server, and joined before the command ends.
  std::jthread matrixLoop;
  if (syncer) {
    // Run watches this jthread's own stop token, so matrixLoop.request_stop() ends it.
    matrixLoop = std::jthread([syncer, diag](std::stop_token stopLoop) {
      if (auto st = syncer->Run(stopLoop); !st)
        diag(fmt::format("matrix sync exited: {}\n", st.error().message()));
    });
    // Printed after the thread starts, so a loop that fails quickly may log "exited" before this
    // line.
    diag(fmt::format("matrix sync started as {}\n", account->MatrixMXID));
  }

  // The first SIGINT or SIGTERM (or the caller's stop) shuts the server down gracefully.
  base::ShutdownWatcher shutdown(env.stop, [&] {
    diag("shutting down...\n");
    refresher.request_stop();  // no refresh may land after the registration is removed
    matrixLoop.request_stop();
    // In-flight requests get up to five seconds.
    server.stop(std::chrono::seconds(5));
  });

  Status served;
  // Binds all interfaces, because the relay reaches the slot by its LAN address.
  if (auto bound = server.listen("0.0.0.0", port); !bound) {
    served = std::unexpected(bound.error());
  } else {
    diag(fmt::format("wakeup listener ready on :{}\n", port));
    if (env.onListening) env.onListening(*bound);
    served = server.serve();
  }
  // Read before finish: it tells a stop or signal apart from serve ending for another reason.
  const bool stopped = shutdown.stopRequested();
  shutdown.finish();  // after a signal: once the graceful shutdown is over
  // Stopped again here because the watcher runs only on a stop or signal; both threads are joined
  // before the DELETE below.
  refresher.request_stop();
  refresher.join();
  if (matrixLoop.joinable()) {
    matrixLoop.request_stop();
    matrixLoop.join();
  }
  if (!stopped) return served;  // e.g. the port is taken; the registration stays

  // A failed deregistration is only logged; a stopped listener still ends successfully.
  if (auto st = relay("DELETE")) diag("deregistered\n");
  else diag(fmt::format("warning: deregister failed: {}\n", st.error().message()));
  return {};
}

}  // namespace tolvo::agent
