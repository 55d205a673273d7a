#include "tools/webapp/commands.h"

#include "base/defaults.h"

namespace tolvo::webapp {

void addCommands(cli::Command& root) {
  auto& webapp = root.add("webapp", "Web application scaffold and utilities");
  auto& create = webapp.add("new <name>", "Scaffold a new Go/React web app with k8s environment");
  create.stringFlag("hostname", "", std::string("Public hostname (default: <name>.") + defaults::kBaseDomain + ")");
  create.boolFlag("experimental", false,
                  "Use the experimental layout (experimental/<user>/<name>, SubnamespaceAnchor environment)");
  create.boolFlag("oidc", false, "add OIDC SecurityPolicy to the k8s environment (standard env only)");
  create.args(cli::exactArgs(1)).run(cli::notImplemented);
}

}  // namespace tolvo::webapp
