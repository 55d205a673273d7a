// Forgejo Actions CI: runs, tasks and workflow files read through the CI request path, task logs
// read out of the Forgejo pod with kubectl and zstd, and the tables the ci commands print.
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/text.h"

namespace tolvo::forgejo {

// A workflow run (other keys are ignored).
struct workflowRun {
  std::int64_t ID = 0;
  std::int64_t IndexInRepo = 0;  // the user-visible run number ("run index")
  std::string PrettyRef;         // "#42" for a run of pull request 42
  std::string Title;
  std::string Status;
  std::string Event;
  std::string HTMLURL;
  base::Time Created;
  base::Time Updated;
};

// A task (job) of a run.
struct ciTask {
  std::int64_t ID = 0;
  std::string Name;
  std::int64_t RunNumber = 0;
  std::string HeadBranch;
  std::string Status;
  std::string DisplayTitle;
};

// An entry of the workflow directory.
struct workflowFile {
  std::string Name;
  std::string Path;
};

Result<workflowRun> decodeWorkflowRun(const base::Json& record);
Result<ciTask> decodeCITask(const base::Json& record);

// success, failure, cancelled, skipped: the run has finished.
bool isTerminalRunStatus(std::string_view status);

// How long a run took: "4m07s", "1h02m05s", "9s"; "-" when a time is unset, both are the same
// instant, or the run seems to have ended before it began.
std::string duration(const workflowRun& run);

// The Forgejo API as the CI commands read it: GET only, no time limit, success below 400,
// otherwise "HTTP %d: %s" with the whole answer. Decoding errors are returned unwrapped.
class ciLogsClient {
 public:
  ciLogsClient(std::string host, std::string repo, std::string token);

  // "https://%s/api/v1/%s" of the host and the path (one leading "/" dropped), as JSON.
  Result<base::Json> get(std::string_view path) const;

  // Up to 20 runs of refs/heads/<branch>, in server order.
  Result<std::vector<workflowRun>> runsForBranch(const std::string& branch) const;
  // The branch's runs, then the runs among the repository's last 50 whose ref is "#<number>",
  // each run once.
  Result<std::vector<workflowRun>> runsForPR(std::int64_t number, const std::string& branch) const;
  // "run %d not found" when the server knows no such run.
  Result<workflowRun> runByIndex(std::int64_t index) const;
  // The run's tasks from at most 10 pages of 50, newest first, stopping early once the pages
  // are past the run (Forgejo has no per-run task filter).
  Result<std::vector<ciTask>> tasksForRun(std::int64_t index) const;
  // The pull request's head branch.
  Result<std::string> prBranch(std::int64_t number) const;
  // The entries of .forgejo/workflows, in server order.
  Result<std::vector<workflowFile>> listWorkflows() const;
  // POSTs a workflow_dispatch event for the workflow file on `ref`.
  Status dispatchWorkflow(const std::string& workflow, const std::string& ref) const;

  const std::string& host() const { return host_; }
  const std::string& repo() const { return repo_; }

 private:
  std::string host_;
  std::string repo_;
  std::string token_;
  base::HttpClient http_;  // without a time limit: log listings of big runs can be slow
};

// ---- task logs ----

// <prefix>/<owner/name>/<task mod 256 as %02x>/<task>.log.zst
std::string taskLogPath(std::string_view prefix, std::string_view repo, std::int64_t task);

// The task's log, read with `kubectl exec -n <ns> deployment/<d> -c <c> -- cat <path>` (kubectl's
// own complaints go straight to our standard error) and decompressed with `zstd -d --stdout -`.
// Errors: "kubectl exec cat %s: %w", "zstd decompress: %w".
Result<std::string> fetchTaskLogs(const std::string& ns, const std::string& deployment,
                                  const std::string& container, std::string_view prefix,
                                  std::int64_t task, std::string_view repo);

// ---- tables ----

// Refs over 14 bytes and titles over 40 bytes are cut to 13 and 39 bytes and "…".
void printRuns(std::ostream& out, const std::vector<workflowRun>& runs);
void printTaskList(std::ostream& out, const std::vector<ciTask>& tasks);
void printWorkflows(std::ostream& out, const std::vector<workflowFile>& files);

// ---- waiting for a run ----

// What the poll loop needs of time, so that tests can drive it without waiting.
class PollClock {
 public:
  virtual ~PollClock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual void sleep(base::Duration d) = 0;
};
PollClock& systemPollClock();

// Polls the run until it is terminal: prints its status; success ends well, any other terminal
// status is "run %d: %s". The deadline is only checked after a non-terminal answer:
// "timed out after %s waiting for run %d (last status: %s)". A failed poll ends it at once with
// "fetching run %d: %w".
Status waitForRun(const ciLogsClient& client, std::int64_t index, base::Duration interval,
                  base::Duration timeout, std::ostream& out, PollClock& clock = systemPollClock());

// The run index of `ci status`, read from the start of the argument as a formatted scan reads a
// decimal integer; "invalid run index %q: %w" when there is none.
Result<std::int64_t> parseRunIndex(std::string_view arg);

}  // namespace tolvo::forgejo
