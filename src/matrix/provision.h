// Per-slot Matrix accounts. The homeserver's accounts live in the Matrix Authentication Service;
// we drive its administration tool (mas-cli) inside the cluster through kubectl exec rather than
// speaking to the service over the network.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/command.h"

namespace tolvo::matrix {

inline constexpr const char* kMasWorkload = "deployment/matrix-matrix-authentication-service";
inline constexpr const char* kDispatcherKey = "tolvo-dispatcher";

// What a mas-cli run left: standard output and standard error as one text (in the order they
// arrived), and the child's failure (not starting, or a non-zero exit), if any.
struct MasOutput {
  std::string output;
  Status status;
};

// Runs `kubectl exec -n <namespace> deployment/... -- mas-cli manage <args...>` from $PATH with no
// standard input, our environment and no time limit.
MasOutput masExec(const std::string& ns, const std::vector<std::string>& args);

// Registers a user; false (and no error) when the user exists already.
Result<bool> masRegisterUser(const std::string& ns, const std::string& username,
                             const std::string& displayName);
// Issues a new compatibility access token for the user.
Result<std::string> masIssueToken(const std::string& ns, const std::string& username);

// The first compatibility token in mas-cli's output (three lower-case letters, "_", then one or
// more of A-Z a-z 0-9 _), or "" when there is none.
std::string findCompatibilityToken(std::string_view output);

// One provisioned account, in the order of provisioning.
struct result {
  std::string Slot;  // the --slot value, or tolvo-dispatcher
  std::string Username;
  std::string MXID;
  std::string Token;
  bool Created = false;
};

struct MatrixProvisionOptions {
  std::string ns = "matrix";      // --namespace
  std::string homeserver;         // --homeserver, as given
  std::vector<std::string> slots; // --slot, in order
  std::string agentName = "claude";
  std::string operatorName;
  bool dispatcher = false;
  bool save = false;
};

// The domain part of MXIDs: a leading https:// or http:// removed, nothing else.
std::string homeserverDomain(std::string_view homeserver);
// "Claude OPS-3" for a numbered slot with an operator, else "Claude (<slot>)".
std::string slotDisplayName(std::string_view agentName, std::string_view operatorName,
                            std::string_view slot);

// Checks the options, then provisions every slot in order and the dispatcher last. The first
// failure ends the run; what was done before it stays done (and saved, with `save`). A failed
// save is a warning line on `warnings`, not a failure.
Result<std::vector<result>> provisionMatrixAccounts(const MatrixProvisionOptions& options,
                                                    std::ostream& warnings);

// "json": an array indented by two spaces and a newline; anything else: the table.
std::string renderMatrixProvisionResults(const std::vector<result>& results,
                                         std::string_view format);

// The run operation of `matrix provision`.
Status runMatrixProvision(cli::Command& cmd, const cli::Args& args);

}  // namespace tolvo::matrix
