// `tolvo dispatcher run` and `tolvo dispatcher broadcast`: assembling a dispatcher from its flags
// and serving it until a signal, and the small client that asks a running one to broadcast.
#pragma once

#include <chrono>
#include <ostream>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "dispatcher/state.h"

namespace tolvo::dispatcher {

// --slot name=URL values, in order, with empty tokens and rooms.
Result<std::vector<SlotConfig>> parseSlotFlags(const std::vector<std::string>& values);
// --slot-token name=token values onto the named slots (the last slot of a repeated name).
Status applySlotTokens(std::vector<SlotConfig>& slots, const std::vector<std::string>& values);
// --slot-matrix-room name=roomID values onto the named slots.
Status applySlotMatrixRooms(std::vector<SlotConfig>& slots, const std::vector<std::string>& values);

struct RunConfig {
  std::string repo, relay, matrixRoomRouting, selfURL;
  bool noRelay = false;
  int port = 18081;
  std::vector<std::string> slots, slotTokens, slotMatrixRooms;
  std::string forgejoURL, forgejoToken, matrixBotToken, matrixSyncToken, matrixHomeserver;
  std::string stateFile;
};

// What a test may replace; the command uses the defaults.
struct RunEnvironment {
  base::Logger* logger = nullptr;                      // nullptr: standard error
  std::chrono::nanoseconds relayRefresh = std::chrono::hours(12);
  // Stops the dispatcher like SIGINT/SIGTERM do; without one, those signals are watched.
  std::optional<std::stop_token> stop;
  // Called once the server listens (tests learn the port from it).
  std::function<void(int port)> onListening;
};

Status runDispatcher(const RunConfig& config, const RunEnvironment& env = {});
Status runBroadcast(int dispatcherPort, const std::string& event, const std::string& message,
                    std::ostream& out);

}  // namespace tolvo::dispatcher
