// Shared pieces of the fault tests: waiting for a service to come up, timing a call, and starting
// the dispatcher binary against in-process peers.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/http_client.h"
#include "e2e/tolvo_runner.h"

namespace tolvo::testing {

using Clock = std::chrono::steady_clock;

inline std::chrono::milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// True once GET url/healthz answers 200; gives up after about a minute (a loaded CI machine
// starts a sanitizer build slowly, but not that slowly).
inline bool waitHealthy(const std::string& url) {
  base::HttpClient client(std::chrono::seconds(1));
  for (int i = 0; i < 600; ++i) {
    if (auto r = client.get(url + "/healthz"); r && r->status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

struct DispatcherArgs {
  int port = 0;
  std::vector<std::pair<std::string, std::string>> slots;  // name, URL
  std::string forgejoURL;
  std::string stateFile;  // "" disables persistence
  std::string relayURL;   // "" runs with --no-relay
};

inline std::vector<std::string> dispatcherCommand(const DispatcherArgs& a) {
  const std::string self = "http://127.0.0.1:" + std::to_string(a.port);
  std::vector<std::string> args = {"dispatcher",  "run",        "--repo",         "o/r",
                                   "--self-url",  self,         "--port",         std::to_string(a.port),
                                   "--forgejo-url", a.forgejoURL, "--forgejo-token", "tok",
                                   "--state-file", a.stateFile};
  if (a.relayURL.empty()) {
    args.push_back("--no-relay");
  } else {
    args.insert(args.end(), {"--relay", a.relayURL});
  }
  for (const auto& [name, url] : a.slots) args.insert(args.end(), {"--slot", name + "=" + url});
  return args;
}

}  // namespace tolvo::testing
