// tolvo ci logs / status / workflow list / workflow run.
#include <fmt/format.h>

#include "agent/credentials.h"
#include "forgejo/ci.h"
#include "forgejo/runs.h"

namespace tolvo::forgejo {
namespace {

// The operator's token for --host and a client for --repo.
Result<ciLogsClient> ciClient(const cli::Command& cmd) {
  // The token is looked up for the --host value; when none is found the command stops here, before
  // any request is sent.
  const std::string& host = cmd.str("host");
  auto token = agent::resolveToken(host);
  if (!token) return std::unexpected(token.error());
  return ciLogsClient(host, cmd.str("repo"), std::move(*token));
}

// Logs are read from the server's pod rather than through the API. Namespace, deployment,
// container and log prefix choose where to read, and the repo and task id choose the file, so this
// call takes no client.
Result<std::string> taskLogs(const cli::Command& cmd, std::int64_t task) {
  return fetchTaskLogs(cmd.str("namespace"), cmd.str("deployment"), cmd.str("container"),
                       cmd.str("log-prefix"), task, cmd.str("repo"));
}

// --run: the run's tasks, or with --logs every task's log.
Status showRun(cli::Command& cmd, const ciLogsClient& client, std::int64_t index) {
  auto tasks = client.tasksForRun(index);
  // Unlike the run heading below, a failed task fetch ends the command.
  if (!tasks) return failWrap("fetching tasks", tasks.error());
  std::ostream& out = cmd.out();
  // An empty task list is a success with a message. It returns before the run lookup, so no
  // heading request is made.
  if (tasks->empty()) {
    out << fmt::format("no tasks found for run {}\n", index);
    return {};
  }

  // With --logs, the heading and task table are skipped and each task gets a banner followed by
  // its log.
  if (cmd.boolean("logs")) {
    // One unreadable log must not hide the others.
    for (const auto& task : *tasks) {
      out << fmt::format("=== Task {}: {} [{}] ===\n", task.ID, task.Name, task.Status);
      auto logs = taskLogs(cmd, task.ID);
      if (logs) {
        // The newline makes the next banner start on its own line even when a log has no final
        // newline.
        out << *logs << '\n';
      } else {
        // Flushing stdout first keeps the banner ahead of its error when both streams reach one
        // terminal.
        out.flush();
        cmd.err() << fmt::format("  error fetching logs: {}\n", logs.error().message());
      }
    }
    // The command succeeds even if every log failed; failures appear only on the error stream.
    return {};
  }

  // The heading is a courtesy: a run the lookup cannot find still has its tasks listed.
  if (auto run = client.runByIndex(index)) {
    out << fmt::format("Run {}: {} [{}] {}\n\n", run->IndexInRepo, run->Status, run->PrettyRef,
                       run->Title);
  }
  printTaskList(out, *tasks);
  out << fmt::format(
      "\nUse --run {} --logs to print all logs, or --task <TASK_ID> --logs for one task.\n", index);
  return {};
}

}  // namespace

Status runCILogs(cli::Command& cmd, const cli::Args&) {
  auto client = ciClient(cmd);
  if (!client) return std::unexpected(client.error());

  // --task counts only together with --logs, and then needs no API call. Given alone, --task falls
  // through to the run table.
  const std::int64_t task = cmd.integer("task");
  if (task != 0 && cmd.boolean("logs")) {
    auto logs = taskLogs(cmd, task);
    if (!logs) return std::unexpected(logs.error());
    cmd.out() << *logs;
    return {};
  }

  const std::int64_t pr = cmd.integer("pr");
  std::string branch = cmd.str("branch");
  // The PR's branch is fetched only when --branch is empty, and before --run is checked, so a
  // failed PR lookup also ends a --run request.
  if (pr > 0 && branch.empty()) {
    auto head = client->prBranch(pr);
    if (!head) return failWrap("fetching PR", head.error());
    branch = std::move(*head);
  }

  // Any nonzero --run, negative included, lists that run's tasks instead of the run table.
  if (const std::int64_t run = cmd.integer("run"); run != 0) return showRun(cmd, *client, run);

  Result<std::vector<workflowRun>> runs;
  if (pr > 0) {
    cmd.out() << fmt::format("PR #{} \xe2\x86\x92 branch: {}\n\n", pr, branch);
    runs = client->runsForPR(pr, branch);
  } else {
    // With neither --pr nor --branch, the table shows runs of main.
    runs = client->runsForBranch(branch.empty() ? "main" : branch);
  }
  if (!runs) return failWrap("fetching runs", runs.error());

  if (runs->empty()) {
    cmd.out() << "no runs found\n";
    return {};
  }
  printRuns(cmd.out(), *runs);
  cmd.out() << "\nUse --run <INDEX> to list tasks, or --run <INDEX> --logs to print logs.\n";
  return {};
}

Status runCIStatus(cli::Command& cmd, const cli::Args& args) {
  // The index is parsed before the token is resolved, so a bad argument fails without contacting
  // the server.
  auto index = parseRunIndex(args[0]);
  if (!index) return std::unexpected(index.error());
  auto client = ciClient(cmd);
  if (!client) return std::unexpected(client.error());
  return waitForRun(*client, *index, cmd.duration("interval"), cmd.duration("timeout"), cmd.out());
}

Status runCIWorkflowList(cli::Command& cmd, const cli::Args&) {
  auto client = ciClient(cmd);
  if (!client) return std::unexpected(client.error());
  auto files = client->listWorkflows();
  if (!files) return failWrap("listing workflows", files.error());
  if (files->empty()) {
    cmd.out() << "no workflows found\n";
    return {};
  }
  printWorkflows(cmd.out(), *files);
  return {};
}

Status runCIWorkflowRun(cli::Command& cmd, const cli::Args& args) {
  auto client = ciClient(cmd);
  if (!client) return std::unexpected(client.error());
  const std::string& ref = cmd.str("ref");
  if (auto dispatched = client->dispatchWorkflow(args[0], ref); !dispatched) {
    return failWrap("dispatching workflow", dispatched.error());
  }
  // Quoting keeps spaces and quote marks in the ref visible.
  cmd.out() << fmt::format("Dispatched {} on ref {}\n", args[0], base::quote(ref));
  return {};
}

}  // namespace tolvo::forgejo
