/*
 * Finds the repository and branch a command acts on by running git and reading its output.
 * gitOutput turns a failed start or a non-zero exit into an error. repoFromGitRemote hands the
 * origin URL to parseRemoteURL, and resolveRepo asks git only when neither the argument nor the
 * flag is set.
 */
#include "forgejo/repo.h"

#include "base/process.h"
#include "base/text.h"

namespace tolvo::forgejo {
namespace {

// Standard output of a git command run to completion; no input, no time limit.
Result<std::string> gitOutput(std::vector<std::string> argv, const std::string& dir) {
  auto run = base::runProcess({.argv = std::move(argv), .cwd = dir});
  if (!run) return std::unexpected(run.error());
  // A non-zero exit becomes an error such as "exit status 128".
  if (!run->success()) return std::unexpected(base::exitError(*run));
  return std::string(base::trimSpace(run->out));
}

}  // namespace

Result<std::string> parseRemoteURL(std::string_view remote) {
  if (remote.ends_with(".git")) remote.remove_suffix(4);
  const auto slash = remote.rfind('/');
  if (slash == std::string_view::npos) {
    return failf("cannot parse repo from remote URL {}", base::quote(remote));
  }
  const std::string_view head = remote.substr(0, slash);
  const std::string_view tail = remote.substr(slash + 1);
  // The scp-like form has a colon and no "/" before the last "/": "git@host:owner/name" gives head
  // "git@host:owner", so the result is "owner/name".
  if (const auto colon = head.rfind(':');
      colon != std::string_view::npos && head.find('/') == std::string_view::npos) {
    // user@host:owner/name
    return std::string(head.substr(colon + 1)) + "/" + std::string(tail);
  }
  // Every other form keeps its last two segments. A "/" was found above, so split yields at least
  // two parts and both indexes are in range.
  const auto parts = base::split(remote, "/");
  return parts[parts.size() - 2] + "/" + parts[parts.size() - 1];
}

Result<std::string> repoFromGitRemote(const std::string& dir) {
  auto url = gitOutput({"git", "remote", "get-url", "origin"}, dir);
  if (!url) return failWrap("git remote get-url origin", url.error());
  return parseRemoteURL(*url);
}

Result<std::string> currentGitBranch(const std::string& dir) {
  return gitOutput({"git", "branch", "--show-current"}, dir);
}

Result<std::string> resolveRepo(std::string_view positional, std::string_view repoFlag) {
  if (!positional.empty()) return std::string(positional);
  if (!repoFlag.empty()) return std::string(repoFlag);
  auto inferred = repoFromGitRemote();
  if (!inferred) return failWrap("--repo not set and could not infer from git remote", inferred.error());
  return inferred;
}

}  // namespace tolvo::forgejo
