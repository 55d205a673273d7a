// `tolvo logs`: pod logs from Loki. Label flags become a LogQL stream selector, one range query
// fetches a recent window, the lines of all streams are merged in time order and printed as
// "[pod][container] line"; --follow keeps fetching the next window every two seconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http_client.h"
#include "base/text.h"
#include "cli/command.h"

namespace tolvo::tools {

// Loki counts time in nanoseconds since the Unix epoch.
using LokiTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// One Loki request may take this long. Loki gives up on a query after a minute by default, so
// waiting longer gains nothing, while a hung connection can no longer hold a one-shot query
// forever. --follow does not depend on it: a signal cancels the request in flight at once.
inline constexpr std::chrono::seconds kLokiTimeout{60};
// How often --follow asks for the next window.
inline constexpr std::chrono::seconds kFollowInterval{2};

// The label flags and --grep.
struct LogSelection {
  std::string namespaceName;
  std::string pod;  // a name, or a regular expression when it holds any of .*+?[](){}|^$
  std::string container;
  std::string grep;
};

// {namespace="agents", pod=~"kube-slot-.*"} |~ "error". Fails when no label is given.
Result<std::string> buildLogQuery(const LogSelection& selection);

// --since: "15m", "1h", "2h30m", "1.5h" (no days, no bare numbers but 0).
Result<base::Duration> parseSinceDuration(std::string_view text);

// GET <baseURL>/loki/api/v1/query_range for [start, end] in forward direction and returns the
// lines of all streams as "[pod][container] line", oldest first; lines with equal time stamps
// keep the answer's order. `stop` cancels a request in flight.
Result<std::vector<std::string>> lokiQueryRange(const base::HttpClient& client,
                                                const std::string& baseURL,
                                                const std::string& query, LokiTime start,
                                                std::int64_t limit, LokiTime end,
                                                std::stop_token stop = {});

// What the command needs besides its flags. The defaults are the real ones; tests put in a fake
// clock, a short interval and their own stop source.
struct LogsRuntime {
  const base::HttpClient* client = nullptr;  // nullptr: a client limited to kLokiTimeout
  std::function<LokiTime()> now;              // empty: the system clock
  std::chrono::nanoseconds pollInterval = kFollowInterval;
  // Ends --follow when stopped. nullopt: SIGINT and SIGTERM, watched from the first poll on.
  std::optional<std::stop_token> stop;
};

// The run operation of `tolvo logs`.
cli::RunFunc logsCommand(LogsRuntime runtime = {});

}  // namespace tolvo::tools
