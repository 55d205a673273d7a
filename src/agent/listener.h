// The per-slot wakeup listener (`tolvo agent wakeup`): an HTTP server that takes events from the
// relay and the dispatcher, writes one WAKEUP line per event to the log a session follows, keeps
// events for a session that starts later (/pending) and hands them to a delivery backend.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agent/claude_backend.h"
#include "agent/pending.h"
#include "agent/thoughts.h"
#include "base/defaults.h"
#include "base/error.h"
#include "base/http_server.h"

namespace tolvo::agent {

// ---- filters ---------------------------------------------------------------------------------

// "a, b,,c" -> {a, b, c}: split at every comma, blanks trimmed, empty parts dropped.
std::set<std::string> parseFilterList(std::string_view text);

// Empty sets filter nothing. The workflow filter only judges events that carry a workflow.
struct eventFilter {
  std::set<std::string> events;
  std::set<std::string> workflows;
  bool passes(const std::string& event, const std::string& workflow) const;
};

// ---- the listener's event handling and endpoints ---------------------------------------------

// "WAKEUP " + body + "\n" in one write(2), so lines of concurrent events never mix.
void writeWakeupLine(int fd, std::string_view body);

// The Matrix loop's room set, as the listener sees it: a dispatch naming a reply room makes the
// loop listen there too.
class roomWatcher {
 public:
  virtual ~roomWatcher() = default;
  virtual void AddRoom(const std::string& roomID) = 0;
};

struct WakeupListenerOptions {
  std::string slot;  // empty: /healthz answers with an empty body
  eventFilter filter;
  std::shared_ptr<pendingQueue> pending;     // null: a new one with the usual window
  std::shared_ptr<dispatchBackend> backend;  // null: events reach no backend
  int wakeupFd = STDOUT_FILENO;              // where WAKEUP lines go
  std::shared_ptr<roomWatcher> rooms;        // null: Matrix is off
  std::string thoughtsPath;                  // transcript behind /thoughts; empty: thoughtsPath(slot)
  thoughtTimings thoughts;
};

class WakeupListener {
 public:
  explicit WakeupListener(WakeupListenerOptions options);

  // POST /wakeup: offered to /pending before any filter; if it passes the filters, a WAKEUP line
  // and the backend; a text `matrix_room_id` goes to the room watcher whether it passed or not.
  void handleWakeup(const std::string& body);
  // The Matrix loop's callback: {"comment","event":"matrix_message","matrix_room_id",
  // "matrix_source":true,"user"}, offered to /pending, written and routed; filters do not apply.
  void handleMatrixMessage(const std::string& roomID, const std::string& sender,
                           const std::string& text);

  // Registers /wakeup, /pending, /healthz and /thoughts. The handlers share ownership of the listener, so a
  // request still running after the server's grace period finds it alive.
  static void addRoutes(base::HttpServer& server, const std::shared_ptr<WakeupListener>& listener);

 private:
  void deliver(const std::string& eventType, const std::string& body);

  WakeupListenerOptions options_;
};

// ---- the command -------------------------------------------------------------------------------

struct WakeupConfig {
  std::string relay, repo;
  std::int64_t issue = 0;
  std::string branch;
  bool all = false;
  std::string url;
  int port = 19999;
  bool portGiven = false;  // given on the command line
  std::string slot;
  bool slotGiven = false;
  std::string logFile;
  bool logFileGiven = false;
  std::string events, workflows;
  std::vector<std::string> allowSenders;
  std::string onDispatch, eventPipe;
  std::string backend = "claude";
  std::string piBinary = "pi", piProvider, piModel, piCwd;
  // Where the slot's own Matrix loop syncs (trailing "/" removed) when its credentials hold a
  // Matrix token.
  std::string matrixHomeserver = defaults::kMatrixHomeserverURL;
};

// "--provider P --model M --cwd D", each pair only when its value is set.
std::vector<std::string> piArgs(const WakeupConfig& config);

// What a test or a later backend may replace; the command uses the defaults.
struct WakeupEnvironment {
  std::chrono::nanoseconds relayRefresh = std::chrono::hours(12);
  // Stops the listener as SIGINT/SIGTERM do; without one, those signals are watched.
  std::optional<std::stop_token> stop;
  // Called once the server listens, with the bound port.
  std::function<void(int port)> onListening;
  LineSink diag;  // empty: standard error
  // Starts the pi-rpc backend from --pi-binary and piArgs(); empty: newPiRPCBackend.
  std::function<Result<std::shared_ptr<dispatchBackend>>(const std::string& binary,
                                                          const std::vector<std::string>& args,
                                                          const LineSink& log)>
      startPiBackend;
};

// Runs the listener until SIGINT/SIGTERM (or env.stop), then deregisters. Ends successfully at
// once when another listener already answers on the port.
Status runWakeup(const WakeupConfig& config, const WakeupEnvironment& env = {});

}  // namespace tolvo::agent
