// Which repository and branch a command acts on when the user does not say: read from the git
// checkout in the current working directory.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tolvo::forgejo {

// owner/name from a git remote URL: the scp-like form user@host:owner/name, ssh and https URLs
// (with or without user and port; only the last two path segments count) and a bare owner/name.
// One trailing ".git" is dropped. Text without any "/" fails with
// "cannot parse repo from remote URL %q".
Result<std::string> parseRemoteURL(std::string_view remote);

// owner/name of the remote "origin" of the checkout in `dir` (empty: the current directory),
// from `git remote get-url origin`; failures read "git remote get-url origin: %w".
Result<std::string> repoFromGitRemote(const std::string& dir = "");

// The branch checked out in `dir` (empty: the current directory), from
// `git branch --show-current`, trimmed; "" when the checkout is on no branch. Failures carry
// git's exit status (or why it could not start) and are for the caller to wrap.
Result<std::string> currentGitBranch(const std::string& dir = "");

// The repository a command acts on: the positional argument if given, else --repo if not empty,
// else the git remote; its failure reads "--repo not set and could not infer from git remote: %w".
Result<std::string> resolveRepo(std::string_view positional, std::string_view repoFlag);

}  // namespace tolvo::forgejo
