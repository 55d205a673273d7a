#include "tools/logs.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <utility>

#include <fmt/core.h>
#include <re2/re2.h>

#include "base/json.h"
#include "base/signals.h"
#include "base/url.h"

namespace tolvo::tools {
namespace {

constexpr std::string_view kPatternChars = ".*+?[](){}|^$";

// Loki sends time stamps as decimal text; one that does not read counts as the epoch.
std::int64_t parseTimestamp(std::string_view text) {
  if (text.size() > 1 && text[0] == '+' && text[1] != '-') text.remove_prefix(1);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

std::string kindOf(const base::Json& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

std::unexpected<Error> cannotRead(const base::Json& v, std::string_view into) {
  return failf("json: cannot unmarshal {} into {}", kindOf(v), into);
}

struct Entry {
  std::int64_t timestamp;
  std::string text;
};

// The lines of a query_range answer in the order of the answer: stream by stream, value by value.
Result<std::vector<Entry>> readEntries(const base::Json& doc) {
  if (!doc.is_null() && !doc.is_object()) return cannotRead(doc, "the response");
  auto data = base::getObject(doc, "data");
  if (!data) return std::unexpected(data.error());
  std::vector<Entry> entries;
  if (*data == nullptr) return entries;
  auto result = base::getArray(**data, "result");
  if (!result) return std::unexpected(result.error());
  if (*result == nullptr) return entries;

  for (const base::Json& stream : **result) {
    if (stream.is_null()) continue;
    if (!stream.is_object()) return cannotRead(stream, "a stream");
    auto labels = base::getObject(stream, "stream");
    if (!labels) return std::unexpected(labels.error());
    std::string pod, container;
    if (*labels != nullptr) {
      for (const auto& [name, value] : (*labels)->items()) {
        if (!value.is_string() && !value.is_null()) return cannotRead(value, "a label value");
        const std::string text = value.is_string() ? value.get<std::string>() : "";
        // Label names are case-sensitive, so only the exact names count.
        if (name == "pod") pod = text;
        if (name == "container") container = text;
      }
    }
    const std::string prefix =
        pod.empty() && container.empty() ? "" : fmt::format("[{}][{}] ", pod, container);

    auto values = base::getArray(stream, "values");
    if (!values) return std::unexpected(values.error());
    if (*values == nullptr) continue;
    for (const base::Json& pair : **values) {
      if (pair.is_null()) {
        entries.push_back({0, prefix});
        continue;
      }
      if (!pair.is_array()) return cannotRead(pair, "a [timestamp, line] pair");
      std::string field[2];
      for (size_t i = 0; i < 2 && i < pair.size(); ++i) {
        if (pair[i].is_string()) field[i] = pair[i].get<std::string>();
        else if (!pair[i].is_null()) return cannotRead(pair[i], "a [timestamp, line] pair");
      }
      std::string_view line = field[1];
      // Only newlines go: a carriage return is part of what the pod wrote.
      while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
      entries.push_back({parseTimestamp(field[0]), prefix + std::string(line)});
    }
  }
  return entries;
}

void printLines(std::ostream& out, const std::vector<std::string>& lines, const RE2* pattern) {
  for (const auto& line : lines) {
    // The prefix is part of what is matched, as the reader sees it.
    if (pattern == nullptr || RE2::PartialMatch(line, *pattern)) out << line << '\n';
  }
  out.flush();
}

std::string decimal(LokiTime t) { return std::to_string(t.time_since_epoch().count()); }

// --follow: one window per tick, each starting where the last one ended, until `stop`.
Status followLogs(cli::Command& cmd, const base::HttpClient& client, const std::string& baseURL,
                  const std::string& query, std::int64_t limit, const RE2* pattern,
                  LokiTime cursor, const std::function<LokiTime()>& now,
                  std::chrono::nanoseconds interval, std::stop_token stop) {
  using Steady = std::chrono::steady_clock;
  std::mutex mu;
  std::condition_variable_any cv;
  auto due = Steady::now() + interval;
  while (true) {
    {
      std::unique_lock lock(mu);
      cv.wait_until(lock, stop, due, [] { return false; });
    }
    if (stop.stop_requested()) return {};
    const LokiTime tick = now();
    auto lines = lokiQueryRange(client, baseURL, query, cursor, limit, tick, stop);
    // A signal during the request cancels it; that is the way out, not a failed poll.
    if (stop.stop_requested()) return {};
    // A failed window is not asked for again: the next one starts at this tick either way.
    cursor = tick;
    if (!lines) {
      cmd.err() << "loki poll error: " << lines.error().message() << '\n';
      cmd.err().flush();
    } else {
      printLines(cmd.out(), *lines, pattern);
    }
    // Ticks missed during a slow poll collapse into one that is due at once, so a slow Loki
    // gives longer windows rather than a burst of them.
    due += interval;
    const auto after = Steady::now();
    if (due <= after) due += (after - due) / interval * interval;
  }
}

Status runLogs(cli::Command& cmd, const LogsRuntime& runtime) {
  auto query = buildLogQuery({cmd.str("namespace"), cmd.str("pod"), cmd.str("container"),
                              cmd.str("grep")});
  if (!query) return std::unexpected(query.error());
  auto since = parseSinceDuration(cmd.str("since"));
  if (!since) return std::unexpected(since.error());

  std::unique_ptr<RE2> pattern;
  if (const std::string& grep = cmd.str("grep"); !grep.empty()) {
    RE2::Options options;
    options.set_log_errors(false);  // the error comes back to the operator once, through us
    pattern = std::make_unique<RE2>(grep, options);
    if (!pattern->ok()) return failWrap("invalid --grep regex", Error(pattern->error()));
  }

  std::optional<base::HttpClient> ownClient;
  const base::HttpClient* client = runtime.client;
  if (client == nullptr) client = &ownClient.emplace(kLokiTimeout);
  const std::function<LokiTime()> now = runtime.now ? runtime.now : [] {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  };

  const std::string& baseURL = cmd.str("loki-url");
  const std::int64_t limit = cmd.integer("limit");
  const LokiTime end = now();
  const LokiTime start = end - *since;
  auto lines = lokiQueryRange(*client, baseURL, *query, start, limit, end);
  if (!lines) return std::unexpected(lines.error());

  if (!cmd.boolean("follow")) {
    if (lines->empty()) {
      cmd.out() << "No logs found.\n";
    } else {
      printLines(cmd.out(), *lines, pattern.get());
    }
    return {};
  }

  printLines(cmd.out(), *lines, pattern.get());
  // The first poll starts exactly where this window ended, so no line falls between the two.
  std::optional<base::SignalWatcher> signals;
  std::stop_token stop;
  if (runtime.stop) {
    stop = *runtime.stop;
  } else {
    stop = signals.emplace().stopToken();
  }
  return followLogs(cmd, *client, baseURL, *query, limit, pattern.get(), end, now,
                    runtime.pollInterval, stop);
}

}  // namespace

Result<std::string> buildLogQuery(const LogSelection& selection) {
  std::vector<std::string> matchers;
  if (!selection.namespaceName.empty()) {
    matchers.push_back("namespace=" + base::quote(selection.namespaceName));
  }
  if (!selection.pod.empty()) {
    const bool pattern = selection.pod.find_first_of(kPatternChars) != std::string::npos;
    matchers.push_back((pattern ? "pod=~" : "pod=") + base::quote(selection.pod));
  }
  if (!selection.container.empty()) {
    matchers.push_back("container=" + base::quote(selection.container));
  }
  if (matchers.empty()) return fail("at least one of --namespace, --pod, or --container is required");

  std::string query = "{";
  for (size_t i = 0; i < matchers.size(); ++i) {
    if (i > 0) query += ", ";
    query += matchers[i];
  }
  query += "}";
  if (!selection.grep.empty()) query += " |~ " + base::quote(selection.grep);
  return query;
}

Result<base::Duration> parseSinceDuration(std::string_view text) {
  auto d = base::parseDuration(text);
  if (!d) {
    return failWrap(fmt::format("invalid duration {} (use e.g. 15m, 1h, 2h30m)", base::quote(text)),
                    d.error());
  }
  return *d;
}

Result<std::vector<std::string>> lokiQueryRange(const base::HttpClient& client,
                                                const std::string& baseURL,
                                                const std::string& query, LokiTime start,
                                                std::int64_t limit, LokiTime end,
                                                std::stop_token stop) {
  const std::string endpoint = baseURL + "/loki/api/v1/query_range";
  if (auto parsed = base::parseURL(endpoint); !parsed) return std::unexpected(parsed.error());
  // Keys in alphabetical order.
  const std::string url = endpoint + "?" +
                          base::encodeQuery({{"direction", "forward"},
                                             {"end", decimal(end)},
                                             {"limit", std::to_string(limit)},
                                             {"query", query},
                                             {"start", decimal(start)}});
  auto response = client.send(base::HttpRequest{"GET", url, {}, ""}, stop);
  // The client reads the whole body as part of the request, so a body cut short shows up here.
  if (!response) return failWrap("loki request", response.error());
  if (response->status != 200) {
    return failf("loki HTTP {}: {}", response->status, base::trimSpace(response->body));
  }
  auto doc = base::parseJSON(response->body);
  if (!doc) return failWrap("parsing response", doc.error());
  auto entries = readEntries(*doc);
  if (!entries) return failWrap("parsing response", entries.error());

  std::stable_sort(entries->begin(), entries->end(),
                   [](const Entry& a, const Entry& b) { return a.timestamp < b.timestamp; });
  std::vector<std::string> lines;
  lines.reserve(entries->size());
  for (auto& e : *entries) lines.push_back(std::move(e.text));
  return lines;
}

cli::RunFunc logsCommand(LogsRuntime runtime) {
  return [runtime = std::move(runtime)](cli::Command& cmd, const cli::Args&) -> Status {
    return runLogs(cmd, runtime);
  };
}

}  // namespace tolvo::tools
