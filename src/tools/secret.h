// `tolvo secret generate` and `secret grant`: Kubernetes Secrets in throw-away namespaces, made
// without SOPS files in git. Only namespaces named "experimental-..." may be written this way.
// The manifest is built in memory and handed to `kubectl apply -f -` on its standard input, so
// no secret value is ever printed, logged or written to disk by us.
#pragma once

#include <functional>
#include <istream>
#include <map>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/command.h"
#include "tools/kubectl.h"

namespace tolvo::tools {

struct NamespacedName {
  std::string namespaceName;
  std::string name;  // may hold further "/" (kubectl judges the name)
};

// "<namespace>/<name>", split at the first "/"; both parts non-empty, else
// `expected namespace/name, got "x"`.
Result<NamespacedName> parseNamespacedName(std::string_view arg);

// "experimental-" and at least one more character.
bool isExperimentalNamespace(std::string_view namespaceName);

// Refuses a namespace outside the experimental ones, and a namespace, name or key with a line
// break or another control character: those would let the text leave its line in the manifest
// and, for instance, name a second namespace. Runs before any prompt, random value or kubectl.
Status checkSecretTarget(const NamespacedName& target, const std::vector<std::string>& keys);

// Key to value; a key given twice keeps its last value.
using SecretValues = std::map<std::string, std::string>;

// Fills `out` with cryptographically secure random bytes.
using RandomSource = std::function<Status(std::span<unsigned char> out)>;
Status secureRandomBytes(std::span<unsigned char> out);  // OpenSSL's RAND_bytes

// Unpadded URL-safe Base64 (RFC 4648 section 5).
std::string base64URLEncode(std::span<const unsigned char> bytes);

// 32 random bytes per key, as 43 characters of unpadded base64url. The error names the key:
// `generating random value for "k": <cause>`.
Result<SecretValues> generateSecretValues(const std::vector<std::string>& keys,
                                          const RandomSource& random = secureRandomBytes);

// The Secret as YAML with its values under stringData, each as a JSON string literal.
std::string buildSecretManifest(std::string_view namespaceName, std::string_view name,
                                const SecretValues& values);

// The env+ fragment of a container spec that reads each key from the Secret; the variable name
// is the key in upper case with "-" and "." turned into "_". Ends in "]," without a newline.
std::string jsonnetEnvSnippet(std::string_view secretName, const std::vector<std::string>& keys);

// The commands' work, given their positional arguments, --key values and streams.
Status runSecretGenerate(const cli::Args& args, const std::vector<std::string>& keys,
                         const KubectlRunner& kubectl, std::ostream& out);
// Prompts for each key on `prompts` and reads one line of `in` per key.
Status runSecretGrant(const cli::Args& args, const std::vector<std::string>& keys,
                      std::istream& in, std::ostream& out, std::ostream& prompts,
                      const KubectlRunner& kubectl);

// The run operations of the two commands.
cli::RunFunc secretGenerateCommand(KubectlRunner kubectl = defaultKubectlRunner);
cli::RunFunc secretGrantCommand(KubectlRunner kubectl = defaultKubectlRunner);

}  // namespace tolvo::tools
