// tolvo pr create / list / view / merge / close.
#include "agent/credentials.h"
#include "base/fs.h"
#include "forgejo/client.h"
#include "forgejo/pulls.h"
#include "forgejo/repo.h"
#include "forgejo/runs.h"

namespace tolvo::forgejo {
namespace {

// Accepts the same forms as parsePositiveNumber, such as "+3" but not "0". The error quotes the
// argument as given.
Result<std::int64_t> prNumber(const std::string& arg) {
  auto number = parsePositiveNumber(arg);
  if (!number) return failf("PR number must be a positive integer, got {}", base::quote(arg));
  return *number;
}

// What every pr command settles before it talks to the server.
struct Target {
  // Already built from --host by baseURLForHost, so calls take it as is.
  std::string baseURL;
  std::string repo;
  std::string token;
};

// The repository comes only from --repo. Either a repository or a token failure aborts before any
// request is sent.
Result<Target> settle(const cli::Command& cmd) {
  auto repo = resolveRepo("", cmd.str("repo"));
  if (!repo) return std::unexpected(repo.error());
  const std::string& host = cmd.str("host");
  auto token = agent::resolveForgejoToken(host);
  if (!token) return std::unexpected(token.error());
  return Target{baseURLForHost(host), std::move(*repo), std::move(*token)};
}

// --stdin wins over --body-file, which wins over --body.
Result<std::string> prBody(const cli::Command& cmd) {
  // With --stdin, the whole of standard input is the body, even if --body-file or --body is also
  // set. A failed file read is wrapped with its path, and the --body fallback may be empty.
  if (cmd.boolean("stdin")) return readStdin(cmd.in());
  if (const std::string& file = cmd.str("body-file"); !file.empty()) {
    auto text = base::readFile(file);
    if (!text) return failWrap("reading " + file, text.error());
    return text;
  }
  return cmd.str("body");
}

}  // namespace

// Repository and token are settled before the head branch is looked up, so credential errors show
// up first.
Status runPRCreate(cli::Command& cmd, const cli::Args&) {
  auto target = settle(cmd);
  if (!target) return std::unexpected(target.error());
  std::string head = cmd.str("head");
  if (head.empty()) {
    // A checkout on no branch gives an empty head, which the server then judges.
    auto branch = currentGitBranch();
    if (!branch) return failWrap("--head not set and could not determine current branch", branch.error());
    head = std::move(*branch);
  }
  // The body is read after the head branch is settled, so a failed branch lookup never consumes
  // stdin.
  auto body = prBody(cmd);
  if (!body) return std::unexpected(body.error());

  auto pr = createPullRequest(target->baseURL, target->repo, target->token, cmd.str("title"), *body,
                              head, cmd.str("base"));
  if (!pr) return std::unexpected(pr.error());
  cmd.out() << fmt::format("#{} {}\n{}\n", pr->Number, pr->Title, pr->HTMLURL);
  return {};
}

Status runPRList(cli::Command& cmd, const cli::Args&) {
  auto target = settle(cmd);
  if (!target) return std::unexpected(target.error());
  // --state goes to listPullRequests as given.
  auto prs = listPullRequests(target->baseURL, target->repo, cmd.str("state"), target->token);
  if (!prs) return std::unexpected(prs.error());
  cmd.out() << (cmd.boolean("json") ? pullRequestsJSON(*prs) : renderPullRequestTable(*prs));
  return {};
}

Status runPRView(cli::Command& cmd, const cli::Args& args) {
  // The number is parsed before settle, so a bad argument fails without any credential lookup.
  auto number = prNumber(args[0]);
  if (!number) return std::unexpected(number.error());
  auto target = settle(cmd);
  if (!target) return std::unexpected(target.error());
  auto pr = getPullRequest(target->baseURL, target->repo, *number, target->token);
  if (!pr) return std::unexpected(pr.error());
  cmd.out() << renderPullRequest(*pr);
  if (!cmd.boolean("comments")) return {};

  auto comments = getPullRequestComments(target->baseURL, target->repo, *number, target->token);
  // Unlike issue view, a comment failure is returned without a prefix, and the rendered pull
  // request stays printed.
  if (!comments) return std::unexpected(comments.error());
  // Reuses the issue comment renderer, so the output matches `issue view --comments`.
  cmd.out() << renderComments(*comments);
  return {};
}

Status runPRMerge(cli::Command& cmd, const cli::Args& args) {
  auto number = prNumber(args[0]);
  if (!number) return std::unexpected(number.error());
  auto target = settle(cmd);
  if (!target) return std::unexpected(target.error());
  // --style is sent as given. Any check of its value happens inside mergePullRequest or on the
  // server.
  auto merged = mergePullRequest(target->baseURL, target->repo, *number, cmd.str("style"), target->token);
  // The failed Status is returned as is, and the success line is printed only after a merge.
  if (!merged) return merged;
  cmd.out() << fmt::format("PR #{} merged.\n", *number);
  return {};
}

Status runPRClose(cli::Command& cmd, const cli::Args& args) {
  auto number = prNumber(args[0]);
  if (!number) return std::unexpected(number.error());
  auto target = settle(cmd);
  if (!target) return std::unexpected(target.error());
  auto closed = closePullRequest(target->baseURL, target->repo, *number, target->token);
  // Same pattern as merge: the failure passes through, and the message prints only on success.
  if (!closed) return closed;
  cmd.out() << fmt::format("PR #{} closed.\n", *number);
  return {};
}

}  // namespace tolvo::forgejo
