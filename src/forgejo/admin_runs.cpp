// tolvo forgejo provision / mirror-repo.
#include <fmt/format.h>

#include "agent/credentials.h"
#include "forgejo/mirror.h"
#include "forgejo/provision.h"
#include "forgejo/runs.h"

namespace tolvo::forgejo {

Status runForgejoProvision(cli::Command& cmd, const cli::Args&) {
  const auto& slots = cmd.strings("slot");
  // This check comes before the token is resolved, so a missing --slot fails without any token
  // lookup.
  if (slots.empty()) return fail("at least one --slot is required");

  const std::string& host = cmd.str("host");
  std::string adminToken = cmd.str("admin-token");
  // An empty --admin-token falls back to resolveToken for the host. The error then lists every way
  // to supply a token.
  if (adminToken.empty()) {
    auto token = agent::resolveToken(host);
    if (!token) {
      return failf("no Forgejo token: {} (set --admin-token or FORGEJO_TOKEN, or configure tea)",
                   token.error().message());
    }
    adminToken = std::move(*token);
  }
  const forgejoAdminClient client(baseURLForHost(host), std::move(adminToken));

  // Every --repo is checked before any account is touched.
  ProvisionOptions options{.slots = slots,
                           .agentName = cmd.str("agent"),
                           .operatorName = cmd.str("operator"),
                           .emailDomain = cmd.str("email-domain"),
                           .save = cmd.boolean("save")};
  // The first value that parseRepoRef rejects ends the command, returning its error unwrapped.
  for (const std::string& value : cmd.strings("repo")) {
    auto repo = parseRepoRef(value);
    if (!repo) return std::unexpected(repo.error());
    options.repos.push_back(std::move(*repo));
  }

  // provisionSlots gets the command's error stream, which leaves standard output to the results
  // rendered in the chosen --format.
  auto results = provisionSlots(client, options, cmd.err());
  if (!results) return std::unexpected(results.error());
  cmd.out() << renderProvisionResults(*results, cmd.str("format"));
  return {};
}

Status runForgejoMirrorRepo(cli::Command& cmd, const cli::Args& args) {
  const std::string& host = cmd.str("host");
  // Unlike provision, this command has no token flag: the token always comes from resolveToken,
  // and its error is returned unwrapped.
  auto token = agent::resolveToken(host);
  if (!token) return std::unexpected(token.error());

  const std::string& url = args[0];
  std::string name = cmd.str("name");
  // An empty --name falls back to a name derived from the clone URL.
  if (name.empty()) name = repoNameFromURL(url);
  const std::string& owner = cmd.str("owner");
  // --owner is checked only after the name is settled, but before any request is made.
  if (owner.empty()) return fail("--owner is required");

  auto mirrored = forgejoMirrorRepo(baseURLForHost(host), *token,
                                    {.CloneAddr = url,
                                     .RepoName = name,
                                     .RepoOwner = owner,
                                     .MirrorInterval = cmd.str("mirror-interval"),
                                     .Private = cmd.boolean("private")});
  if (!mirrored) return std::unexpected(mirrored.error());
  // Both lines are printed only after the mirror call succeeds. The second is the quoted
  // sourcebotRepoPath of the repository name.
  cmd.out() << fmt::format("Mirrored: {}\n", mirrored->HTMLURL)
            << fmt::format("Add to sourcebot configmap: {}\n", base::quote(sourcebotRepoPath(name)));
  return {};
}

}  // namespace tolvo::forgejo
