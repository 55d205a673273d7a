#include "forgejo/commands.h"

#include <chrono>

#include "base/defaults.h"
#include "forgejo/runs.h"

namespace tolvo::forgejo {

using namespace std::chrono_literals;

namespace {

constexpr const char* kInferredRepoHelp = "repo in owner/name form (default: inferred from git remote)";

void addHostFlag(cli::Command& cmd) {
  cmd.stringFlag("host", defaults::kForgejoHost, "Forgejo hostname");
}

// `--host` and `--repo` with the repository inferred from the git remote when empty.
void addInferredRepoFlags(cli::Command& cmd) {
  addHostFlag(cmd);
  cmd.stringFlag("repo", "", kInferredRepoHelp);
}

// `--host` and `--repo` with the built-in repository as default (the CI commands never infer).
void addDefaultRepoFlags(cli::Command& cmd) {
  addHostFlag(cmd);
  cmd.stringFlag("repo", defaults::kRepo, "repo in owner/name form");
}

void addIssueCommands(cli::Command& root) {
  auto& issue = root.add("issue", "Manage Forgejo issues");

  auto& view = issue.add("view [repo] <issue>", "View a Forgejo issue with its full body");
  addInferredRepoFlags(view);
  view.boolFlag("comments", false, "also print comments");
  view.longHelp("Fetch a Forgejo issue and print it as Markdown with its full body.\n\n"
                "The repository may be given as owner/name before the issue number or with --repo;\n"
                "when it is omitted it is inferred from the current git remote (origin).")
      .example("  tolvo issue view 42\n"
               "  tolvo issue view kobu/monorepo 42\n"
               "  tolvo issue view 42 --comments")
      .args(cli::rangeArgs(1, 2))
      .run(runIssueView);

  auto& list = issue.add("list", "List issues");
  addInferredRepoFlags(list);
  list.stringFlag("state", "open", "filter by state: open, closed, all");
  list.boolFlag("json", false, "emit results as a JSON array");
  list.longHelp("List up to 50 issues of the repository (pull requests are left out).")
      .example("  tolvo issue list\n"
               "  tolvo issue list --state closed\n"
               "  tolvo issue list --state all\n"
               "  tolvo issue list --json")
      .aliases({"ls"})
      .run(runIssueList);

  auto& create = issue.add("create [owner/repo]", "Create a Forgejo issue");
  addInferredRepoFlags(create);
  create.stringFlag("title", "", "issue title (required)");
  create.stringFlag("body", "", "issue body text");
  create.boolFlag("stdin", false, "read issue body from stdin");
  create.longHelp("Create a Forgejo issue and print its number, title and URL.\n\n"
                  "The token is discovered from the current slot's credentials, so slot\n"
                  "identities work without extra flags.")
      .example("  tolvo issue create --title \"Fix login\" --body \"The login page fails on Safari.\"\n"
               "  tolvo issue create --title \"Release notes\" --stdin < notes.md\n"
               "  tolvo issue create kobu/monorepo --title \"Track flaky test\"")
      .required("title")
      .args(cli::rangeArgs(0, 1))
      .run(runIssueCreate);

  auto& comment = root.add("comment [repo] <issue>", "Post a comment on a Forgejo issue or PR");
  addInferredRepoFlags(comment);
  comment.stringFlag("body", "", "comment body text");
  comment.boolFlag("stdin", false, "read comment body from stdin");
  comment.longHelp("Post a comment on a Forgejo issue or pull request and print the new comment's ID.\n\n"
                   "The repository is inferred from the current git remote when omitted. The body\n"
                   "comes from --body or, for multi-line text, from standard input with --stdin.")
      .example("  tolvo comment 42 --body \"Fixed in #43.\"\n"
               "  tolvo comment kobu/monorepo 42 --body \"Looks good.\"\n"
               "  tolvo comment 42 --stdin <<'EOF'\n"
               "  Findings:\n"
               "  - the cache is cold after deploys\n"
               "  EOF")
      .args(cli::rangeArgs(1, 2))
      .run(runComment);
}

void addPullRequestCommands(cli::Command& root) {
  auto& pr = root.add("pr", "Manage Forgejo pull requests (per-slot identity aware)");
  pr.persistentStringFlag("host", defaults::kForgejoHost, "Forgejo hostname");
  pr.persistentStringFlag("repo", "", kInferredRepoHelp);

  auto& create = pr.add("create", "Create a pull request");
  create.stringFlag("title", "", "PR title (required)");
  create.stringFlag("body", "", "PR body text");
  create.stringFlag("body-file", "", "read PR body from file");
  create.boolFlag("stdin", false, "read PR body from stdin");
  create.stringFlag("base", "main", "base branch");
  create.stringFlag("head", "", "head branch (default: current branch)");
  create.longHelp("Open a pull request from a branch (default: the current one) into --base.\n\n"
                  "The token is discovered from the current slot's credentials, so slot\n"
                  "identities work without extra flags.")
      .example("  tolvo pr create --title \"Add retry to uploads\" --body \"Closes #42\" --head feat/retry\n"
               "  tolvo pr create --title \"Add retry to uploads\" --head feat/retry --stdin < pr-body.md")
      .required("title")
      .run(runPRCreate);

  auto& list = pr.add("list", "List pull requests");
  list.stringFlag("state", "open", "filter by state: open, closed, all");
  list.boolFlag("json", false, "emit results as a JSON array");
  list.aliases({"ls"}).run(runPRList);

  auto& view = pr.add("view <number>", "View a pull request");
  view.boolFlag("comments", false, "also print comments");
  view.args(cli::exactArgs(1)).run(runPRView);

  auto& merge = pr.add("merge <number>", "Merge a pull request");
  merge.stringFlag("style", "squash", "merge style: merge, squash, rebase");
  merge.args(cli::exactArgs(1)).run(runPRMerge);

  pr.add("close <number>", "Close a pull request without merging")
      .args(cli::exactArgs(1))
      .run(runPRClose);
}

void addCICommands(cli::Command& root) {
  auto& ci = root.add("ci", "Interact with Forgejo Actions CI");

  auto& logs = ci.add("logs", "View Forgejo Actions run/task logs");
  addDefaultRepoFlags(logs);
  logs.stringFlag("namespace", "dev", "Kubernetes namespace of the Forgejo pod");
  logs.stringFlag("deployment", "forgejo", "Deployment name for kubectl exec");
  logs.stringFlag("container", "forgejo", "Container name inside the pod");
  logs.stringFlag("log-prefix", "/data/gitea/actions_log", "path prefix in pod where action logs are stored");
  logs.intFlag("pr", 0, "PR number");
  logs.stringFlag("branch", "", "branch name (push-event runs only)");
  logs.int64Flag("run", 0, "run index (user-visible number)");
  logs.int64Flag("task", 0, "task (job) ID");
  logs.boolFlag("logs", false, "fetch and print logs for selected task(s)");
  logs.longHelp("List the Forgejo Actions runs of a branch or a pull request, the tasks (jobs) of a run,\n"
                "and print task logs.\n\n"
                "The token comes from the tea configuration or FORGEJO_TOKEN. Logs are read straight\n"
                "out of the Forgejo pod, so the current kubectl context must be able to exec into\n"
                "the Forgejo deployment (and zstd must be installed locally).")
      .example("  tolvo ci logs --pr 42                 # runs of a pull request\n"
               "  tolvo ci logs --branch feat/retry     # push-event runs of a branch\n"
               "  tolvo ci logs --run 862               # tasks of run 862\n"
               "  tolvo ci logs --run 862 --logs        # logs of all its tasks\n"
               "  tolvo ci logs --task 1326 --logs      # log of one task")
      .run(runCILogs);

  auto& status = ci.add("status <run-index>", "Wait for a CI run to finish and exit with its result");
  addDefaultRepoFlags(status);
  status.durationFlag("interval", 15s, "polling interval");
  status.durationFlag("timeout", 1h, "maximum time to wait");
  status.longHelp("Poll a CI run until it reaches a terminal state, print its status and exit 0 for\n"
                  "success or 1 for failure, cancelled or skipped (and 1 when the time is up).\n\n"
                  "The run index is the user-visible run number that 'tolvo ci logs' shows.")
      .example("  tolvo ci status 862\n"
               "  tolvo ci status 862 --interval 30s --timeout 30m")
      .args(cli::exactArgs(1))
      .silenceUsage()
      .run(runCIStatus);

  auto& workflow = ci.add("workflow", "Manage Forgejo Actions workflows");
  auto& list = workflow.add("list", "List all workflows in the repo");
  addDefaultRepoFlags(list);
  list.run(runCIWorkflowList);

  auto& run = workflow.add("run <workflow-file>", "Dispatch a workflow_dispatch event");
  addDefaultRepoFlags(run);
  run.stringFlag("ref", "main", "git ref (branch, tag, or SHA) to run the workflow on");
  run.longHelp("Trigger a workflow that accepts workflow_dispatch events.\n\n"
               "The argument is the workflow's file name in .forgejo/workflows, for example ci.yml.")
      .example("  tolvo ci workflow run ci.yml\n"
               "  tolvo ci workflow run deploy.yml --ref feat/retry")
      .args(cli::exactArgs(1))
      .run(runCIWorkflowRun);
}

void addForgejoCommands(cli::Command& root) {
  auto& group = root.add("forgejo", "Manage Forgejo resources (users, tokens, etc.)");

  auto& mirror = group.add("mirror-repo <remote-url>", "Create a live Forgejo mirror of an external repository");
  addHostFlag(mirror);
  mirror.stringFlag("owner", "", "Forgejo owner for the new repo (required)");
  mirror.stringFlag("name", "", "Repo name on Forgejo (default: inferred from URL)");
  mirror.boolFlag("private", false, "Make the mirrored repo private");
  mirror.stringFlag("mirror-interval", "8h0m0s", "How often to sync from the remote");
  mirror.longHelp("Create a pull mirror of an outside git repository on Forgejo. The server polls the\n"
                  "remote at the mirror interval and syncs new commits by itself.\n\n"
                  "To make the mirror searchable, add it to the repository list of the Sourcebot\n"
                  "code-search configuration (the sourcebot configmap in the monorepo's Kubernetes\n"
                  "configuration) and apply it with the build tool.")
      .example("  tolvo forgejo mirror-repo https://github.com/google/re2.git --owner mirrors --name re2\n"
               "  tolvo forgejo mirror-repo https://github.com/acme/internal-tool.git --owner mirrors --private")
      .args(cli::exactArgs(1))
      .run(runForgejoMirrorRepo);

  auto& provision = group.add("provision", "Declaratively provision per-slot Forgejo accounts and API tokens");
  addHostFlag(provision);
  provision.stringFlag("admin-token", "", "Forgejo admin token (or set FORGEJO_TOKEN / tea config)");
  provision.stringArrayFlag("slot", "Slot name to provision (repeatable, e.g. tolvo-slot-1)");
  provision.stringFlag("agent", "claude", "Agent model prefix for usernames (e.g. claude, qwen)");
  provision.stringFlag("operator", "", "Operator name for usernames: <agent>-<operator>-<N>");
  provision.stringArrayFlag("repo", "Grant write access to this repo (repeatable, format: owner/repo)");
  provision.stringFlag("email-domain", defaults::kEmailDomain, "Domain for bot account email addresses");
  provision.stringFlag("format", "table", "Output format: table, shell, json");
  provision.boolFlag("save", false, "Save tokens to ~/.config/tolvo/credentials.json");
  provision.longHelp("Make sure every named slot has its own Forgejo account and a fresh API token.\n\n"
                     "For each --slot the user is created if it does not exist yet, and existing users\n"
                     "are reused: each gets a new password and a new API token (earlier tokens stay\n"
                     "valid), and optionally write access to the repositories named with --repo\n"
                     "(repeatable).\n\n"
                     "User names:\n"
                     "  with --operator:     <agent>-<operator>-<N>   (tolvo-slot-3 -> claude-ops-3)\n"
                     "  without --operator:  <slot>-bot               (legacy)\n\n"
                     "With --save the tokens are written to ~/.config/tolvo/credentials.json, where the\n"
                     "issue, comment and pr commands of each slot discover them.")
      .example("  tolvo forgejo provision --operator ops --slot tolvo-slot-1 --slot tolvo-slot-2 \\\n"
               "      --slot tolvo-slot-3 --slot tolvo-slot-4 --repo kobu/monorepo --save\n"
               "  tolvo forgejo provision --slot tolvo-slot-1 --format shell")
      .run(runForgejoProvision);
}

}  // namespace

void addCommands(cli::Command& root) {
  addCICommands(root);
  addIssueCommands(root);
  addForgejoCommands(root);
  addPullRequestCommands(root);
}

}  // namespace tolvo::forgejo
