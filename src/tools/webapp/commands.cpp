/*
 * Registers `webapp new <name>` under the root command with its help text, examples and three
 * flags. Its run operation forwards the one positional argument and the flag values to
 * runWebappNew, which writes to the command's output stream.
 */
#include "tools/webapp/commands.h"

#include <string>

#include "tools/webapp/scaffold.h"

namespace tolvo::webapp {

void addCommands(cli::Command& root) {
  // A std::string copy lets the help strings below be joined with +.
  const std::string expDir = kExperimentalUserDir;
  auto& webapp = root.add("webapp", "Web application scaffold and utilities");
  auto& create = webapp.add("new <name>", "Scaffold a new Go/React web app with k8s environment");
  create.longHelp(
      "Scaffold a new Go/React web application in the monorepo: a Go backend (serving the\n"
      "frontend through the monorepo's embedserve package, plus a small JSON API), a\n"
      "React/TypeScript frontend, the Bazel build files for both, and a Kubernetes environment\n"
      "(Tanka jsonnet) that deploys the app behind an HTTPS gateway.\n\n"
      "By default the app goes to tools/<name>/ and its environment to\n"
      "k8s/configs/environments/<name>/, in its own namespace. With --experimental both go\n"
      "under " + expDir + "/ instead, and the environment creates the namespace\n"
      "experimental-<name> as a sub-namespace of experimental (SubnamespaceAnchor pattern).\n\n"
      "Files are written below the workspace root ($BUILD_WORKSPACE_DIRECTORY under `bazel run`,\n"
      "else the current directory). Existing files are never overwritten: if any output file\n"
      "exists already, nothing is written.");
  create.example(
      "  tolvo webapp new my-app\n"
      "  tolvo webapp new my-app --hostname dashboard." + std::string(kBaseDomain) + "\n"
      "  tolvo webapp new my-app --oidc\n"
      "  tolvo webapp new my-app --experimental");
  // Left empty by default; runWebappNew then uses <name>.kBaseDomain.
  create.stringFlag("hostname", "",
                    std::string("Public hostname (default: <name>.") + kBaseDomain + ")");
  create.boolFlag("experimental", false,
                  "Use the experimental layout (" + expDir +
                      "/<name>, SubnamespaceAnchor environment)");
  create.boolFlag("oidc", false, "add OIDC SecurityPolicy to the k8s environment (standard env only)");
  // exactArgs(1) makes the parser reject any other argument count before this lambda runs, so
  // args[0] always exists here.
  create.args(cli::exactArgs(1)).run([](cli::Command& cmd, const cli::Args& args) -> Status {
    return runWebappNew(args[0], cmd.str("hostname"), cmd.boolean("experimental"),
                        cmd.boolean("oidc"), cmd.out());
  });
}

}  // namespace tolvo::webapp
