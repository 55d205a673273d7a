// tolvo issue view / list / create and tolvo comment.
#include <cerrno>
#include <iterator>

#include "agent/credentials.h"
#include "forgejo/client.h"
#include "forgejo/issues.h"
#include "forgejo/repo.h"
#include "forgejo/runs.h"

namespace tolvo::forgejo {
namespace {

// Reads the issue number through parsePositiveNumber, so "+7" gives 7, while "0", "-3", "7a" and
// "" fail. The error quotes the argument exactly as given.
Result<std::int64_t> issueNumber(const std::string& arg) {
  auto number = parsePositiveNumber(arg);
  if (!number) return failf("issue must be a positive integer, got {}", base::quote(arg));
  return *number;
}

}  // namespace

// Reads the stream until it ends, so an empty stdin gives an empty string and not an error. errno
// is cleared first, so a nonzero errno after bad() can be credited to this read; without one, a
// generic read error is reported.
Result<std::string> readStdin(std::istream& in) {
  errno = 0;
  std::string data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) {
    return failWrap("reading stdin", errno != 0 ? osError("read /dev/stdin", errno) : Error("read /dev/stdin failed"));
  }
  return data;
}

Status runIssueView(cli::Command& cmd, const cli::Args& args) {
  // With two positional arguments, the first names the repository. With one, resolveRepo gets an
  // empty string and the --repo value. In both forms args.back() is the issue number.
  auto repo = resolveRepo(args.size() == 2 ? args[0] : "", cmd.str("repo"));
  if (!repo) return std::unexpected(repo.error());
  auto number = issueNumber(args.back());
  if (!number) return std::unexpected(number.error());
  const std::string& host = cmd.str("host");
  auto token = agent::resolveForgejoToken(host);
  if (!token) return std::unexpected(token.error());

  // Computed once because the issue request and the comment request both use it.
  const std::string baseURL = baseURLForHost(host);
  auto issue = getIssue(baseURL, *repo, *number, *token);
  if (!issue) return std::unexpected(issue.error());
  cmd.out() << renderIssue(*issue);
  // Without --comments, the command succeeds once the issue is printed, and no second request is
  // made.
  if (!cmd.boolean("comments")) return {};

  // The issue stays printed when its comments cannot be had.
  auto comments = getIssueComments(baseURL, *repo, *number, *token);
  // The error gains the "fetching comments" prefix. The rendered issue already written to
  // cmd.out() stays there.
  if (!comments) return failWrap("fetching comments", comments.error());
  cmd.out() << renderComments(*comments);
  return {};
}

// Positional arguments are ignored. The repository comes only from --repo, and --state goes to
// listIssues unchanged.
Status runIssueList(cli::Command& cmd, const cli::Args&) {
  auto repo = resolveRepo("", cmd.str("repo"));
  if (!repo) return std::unexpected(repo.error());
  const std::string& host = cmd.str("host");
  auto token = agent::resolveForgejoToken(host);
  if (!token) return std::unexpected(token.error());

  auto issues = listIssues(baseURLForHost(host), *repo, cmd.str("state"), *token);
  if (!issues) return std::unexpected(issues.error());
  // --json gives the JSON array, and anything else gives the fixed-width table.
  cmd.out() << (cmd.boolean("json") ? issuesJSON(*issues) : renderIssueTable(*issues));
  return {};
}

Status runIssueCreate(cli::Command& cmd, const cli::Args& args) {
  // An optional single positional argument names the repository.
  auto repo = resolveRepo(args.size() == 1 ? args[0] : "", cmd.str("repo"));
  if (!repo) return std::unexpected(repo.error());
  const std::string& host = cmd.str("host");
  auto token = agent::resolveForgejoToken(host);
  if (!token) return std::unexpected(token.error());

  std::string body = cmd.str("body");
  // --stdin replaces --body outright. Unlike runComment, there is no conflict check and no
  // empty-body check, so an issue can be created with an empty body.
  if (cmd.boolean("stdin")) {
    auto input = readStdin(cmd.in());
    if (!input) return std::unexpected(input.error());
    body = std::move(*input);
  }
  auto issue = createIssue(baseURLForHost(host), *repo, cmd.str("title"), body, *token);
  if (!issue) return std::unexpected(issue.error());
  // Prints "#<number> <title>" and then the issue's web URL on its own line.
  cmd.out() << fmt::format("#{} {}\n{}\n", issue->Number, issue->Title, issue->HTMLURL);
  return {};
}

// The repository, number and body are all checked before the token is resolved, so bad input fails
// without touching credentials.
Status runComment(cli::Command& cmd, const cli::Args& args) {
  auto repo = resolveRepo(args.size() == 2 ? args[0] : "", cmd.str("repo"));
  if (!repo) return std::unexpected(repo.error());
  auto number = issueNumber(args.back());
  if (!number) return std::unexpected(number.error());

  std::string body = cmd.str("body");
  if (cmd.boolean("stdin")) {
    // Only a non-empty --body conflicts with --stdin. An empty --body passed with --stdin is
    // accepted.
    if (!body.empty()) return fail("--body and --stdin are mutually exclusive");
    auto input = readStdin(cmd.in());
    if (!input) return std::unexpected(input.error());
    body = std::move(*input);
  }
  // Runs after any stdin read, so empty piped input is rejected the same way as a missing --body.
  if (body.empty()) return fail("comment body is empty; use --body or --stdin");

  const std::string& host = cmd.str("host");
  auto token = agent::resolveForgejoToken(host);
  if (!token) return std::unexpected(token.error());
  auto id = postCommentTo(baseURLForHost(host), *repo, *number, body, *token);
  if (!id) return std::unexpected(id.error());
  // Prints only the new comment's ID, taken from the server's answer.
  cmd.out() << *id << "\n";
  return {};
}

}  // namespace tolvo::forgejo
