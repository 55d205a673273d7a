/*
 * Turns a KeycloakUser into one bash command line and runs it in the Keycloak pod through an
 * injected kubectl runner. The script logs in with the pod's admin password and chains user
 * creation after it. Each command-line value is wrapped by shellQuote, and the script is wrapped
 * in kubectl exec. The e-mail is validated first, the runner is called with no standard input, and
 * the success line is printed only when the runner reports no error.
 */
#include "tools/keycloak.h"

#include <fmt/core.h>

namespace tolvo::tools {

std::string shellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    // Single quotes allow no escapes inside them, so a quote has to leave them: the first ' closes
    // the quoted part, \' adds a literal quote, and the last ' opens a new quoted part.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

std::string keycloakAddUserScript(const KeycloakUser& user) {
  // The password is expanded by the pod's shell, inside double quotes; it never passes through us.
  const std::string login = fmt::format(
      "{} config credentials --config /tmp/kcadm.config --server http://localhost:8080 "
      "--realm master --user keycloak --password \"$KEYCLOAK_ADMIN_PASSWORD\"",
      kKcadmPath);
  const std::string email = shellQuote(user.email);
  const std::string create = fmt::format(
      "{} create users --config /tmp/kcadm.config -r {} -s email={} -s username={} "
      "-s enabled=true -s emailVerified=true -s firstName={} -s lastName={}",
      kKcadmPath, shellQuote(user.realm), email, email, shellQuote(user.firstName),
      shellQuote(user.lastName));
  // && keeps kcadm from creating the user when the login step exits non-zero.
  return login + " && " + create;
}

std::vector<std::string> keycloakAddUserArgs(const KeycloakTarget& target,
                                             const KeycloakUser& user) {
  return {"-n", target.namespaceName, "exec", target.workload, "--", "bash", "-c",
          keycloakAddUserScript(user)};
}

Status runKeycloakAddUser(const KeycloakTarget& target, const KeycloakUser& user,
                          const KubectlRunner& kubectl, std::ostream& out) {
  if (user.email.empty()) return fail("--email is required");
  if (auto st = kubectl(std::nullopt, keycloakAddUserArgs(target, user)); !st) {
    return failWrap("kubectl exec failed", st.error());
  }
  out << fmt::format("user {} created in realm {}\n", user.email, user.realm);
  return {};
}

cli::RunFunc keycloakAddUserCommand(KubectlRunner kubectl) {
  return [kubectl = std::move(kubectl)](cli::Command& cmd, const cli::Args&) -> Status {
    const KeycloakTarget target{cmd.str("namespace"), cmd.str("workload")};
    const KeycloakUser user{cmd.str("email"), cmd.str("first-name"), cmd.str("last-name"),
                            cmd.str("realm")};
    return runKeycloakAddUser(target, user, kubectl, cmd.out());
  };
}

}  // namespace tolvo::tools
