// `tolvo keycloak add-user`: pre-registers a Google account in Keycloak so it can sign in through
// Google SSO. Keycloak's admin CLI runs inside the Keycloak pod through `kubectl exec`, where the
// admin password lives, so we need no Keycloak credentials and no port forward.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/command.h"
#include "tools/kubectl.h"

namespace tolvo::tools {

inline constexpr const char* kKcadmPath = "/opt/bitnami/keycloak/bin/kcadm.sh";

struct KeycloakUser {
  std::string email;  // also the user name
  std::string firstName;
  std::string lastName;
  std::string realm = "kube";
};

struct KeycloakTarget {
  std::string namespaceName = "authentication";
  std::string workload = "statefulset/keycloak";  // or pod/keycloak-0
};

// s in single quotes for a POSIX shell; each ' inside becomes '\'' and "" becomes ''. The shell
// reads the result back as exactly s, one word, whatever s holds.
std::string shellQuote(std::string_view s);

// The bash script run in the pod: log in with the pod's KEYCLOAK_ADMIN_PASSWORD, then create the
// user enabled and e-mail-verified, without a password. Every value from the command line is
// single-quoted.
std::string keycloakAddUserScript(const KeycloakUser& user);

// kubectl's arguments: -n <namespace> exec <workload> -- bash -c <script>.
std::vector<std::string> keycloakAddUserArgs(const KeycloakTarget& target, const KeycloakUser& user);

// Checks --email, runs kubectl and prints "user <email> created in realm <realm>".
Status runKeycloakAddUser(const KeycloakTarget& target, const KeycloakUser& user,
                          const KubectlRunner& kubectl, std::ostream& out);

// The run operation of `keycloak add-user`.
cli::RunFunc keycloakAddUserCommand(KubectlRunner kubectl = defaultKubectlRunner);

}  // namespace tolvo::tools
