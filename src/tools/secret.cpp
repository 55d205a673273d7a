/*
 * Creates Kubernetes Secrets in namespaces named "experimental-..." and applies them through a
 * kubectl runner passed in by the caller. Both commands first check the namespace/name argument
 * and the keys. Then they fill a key-to-value map: random 32-byte values in URL-safe base64 for
 * generate, lines read from input for grant. The map is rendered as a YAML manifest with
 * JSON-quoted values and fed to `kubectl apply -f -`. Secret material is wiped with
 * OPENSSL_cleanse at each hand-off: each temporary literal, the map once the manifest exists, and
 * the manifest after kubectl returns, including on the error paths.
 */
#include "tools/secret.h"

#include <array>
#include <cctype>

#include <fmt/core.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include "base/json.h"
#include "base/text.h"

namespace tolvo::tools {
namespace {

// The namespace must be longer than this prefix, so "experimental-" alone is rejected.
constexpr std::string_view kExperimentalPrefix = "experimental-";
// 32 bytes encode to 43 base64url characters: ten full groups of four, plus three for the last two
// bytes.
constexpr size_t kRandomBytes = 32;

// Characters after which YAML (1.1 as kubectl reads it) starts a new line, and the other
// controls that have no business in a name: C0, DEL, C1 (NEL among them), U+2028 and U+2029.
bool hasControl(std::string_view s) {
  // Checks decoded code points, not bytes, so U+2028 and U+2029 are caught although each takes
  // three bytes in UTF-8.
  while (!s.empty()) {
    auto [rune, width] = base::decodeRune(s);
    if (rune < 0x20 || (rune >= 0x7f && rune <= 0x9f) || rune == 0x2028 || rune == 0x2029) {
      return true;
    }
    s.remove_prefix(static_cast<size_t>(width));
  }
  return false;
}

// Returns the unexpected value directly, so callers can return it as a Status.
std::unexpected<Error> controlError(std::string_view what, std::string_view value) {
  return failf("{} {} must not contain line breaks or other control characters", what,
               base::quote(value));
}

// The values exist only in memory and only as long as needed; wipe them before the memory is
// given back.
void wipe(std::string& s) {
  // OPENSSL_cleanse zeroes the bytes in a way the compiler may not drop as a dead store; clear()
  // alone would leave them in the buffer.
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}
// Only the values are wiped; the keys are then dropped with the map.
void wipe(SecretValues& values) {
  for (auto& [key, value] : values) wipe(value);
  values.clear();
}

// A missing argument is parsed as "", which fails with the namespace/name message. The prefix and
// control-character checks only run once parsing succeeds.
Result<NamespacedName> checkedTarget(const cli::Args& args, const std::vector<std::string>& keys) {
  auto target = parseNamespacedName(args.empty() ? "" : args[0]);
  if (!target) return target;
  if (auto st = checkSecretTarget(*target, keys); !st) return std::unexpected(st.error());
  return target;
}

// The manifest is wiped after kubectl returns, whether the apply succeeded or not.
Status apply(const KubectlRunner& kubectl, std::string manifest) {
  // Moved, not copied, into the runner's argument so that no stray copy outlives the call.
  std::optional<std::string> input(std::move(manifest));
  auto st = kubectl(input, {"apply", "-f", "-"});
  wipe(*input);
  if (!st) return failWrap("kubectl apply", st.error());
  return {};
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

}  // namespace

// Splits at the first slash: "a/b/c" gives namespace "a" and name "b/c". "x", "/x" and "x/" are
// rejected.
Result<NamespacedName> parseNamespacedName(std::string_view arg) {
  const auto slash = arg.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == arg.size()) {
    return failf("expected namespace/name, got {}", base::quote(arg));
  }
  return NamespacedName{std::string(arg.substr(0, slash)), std::string(arg.substr(slash + 1))};
}

bool isExperimentalNamespace(std::string_view namespaceName) {
  return namespaceName.size() > kExperimentalPrefix.size() &&
         namespaceName.starts_with(kExperimentalPrefix);
}

// The prefix check comes first, so a namespace that fails both checks reports the prefix. The
// namespace, the name and then each key are checked in turn, and the first failure is returned.
Status checkSecretTarget(const NamespacedName& target, const std::vector<std::string>& keys) {
  if (!isExperimentalNamespace(target.namespaceName)) {
    return failf(
        "namespace {} does not begin with \"experimental-\"; this command is restricted to "
        "experimental namespaces (see CLAUDE.md)",
        base::quote(target.namespaceName));
  }
  if (hasControl(target.namespaceName)) return controlError("namespace", target.namespaceName);
  if (hasControl(target.name)) return controlError("name", target.name);
  for (const auto& key : keys) {
    if (hasControl(key)) return controlError("key", key);
  }
  return {};
}

// RAND_bytes returns 1 on success; on failure the first queued OpenSSL error is formatted into a
// 256-byte buffer.
Status secureRandomBytes(std::span<unsigned char> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    char text[256] = {};
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    return fail(std::string("RAND_bytes: ") + text);
  }
  return {};
}

// Base64url without padding. Each 3 bytes become 4 characters; a leftover of 1 byte gives 2
// characters and 2 bytes give 3. The reserve matches: (32*4+2)/3 = 43.
std::string base64URLEncode(std::span<const unsigned char> bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  if (const size_t rest = bytes.size() - i; rest > 0) {
    const unsigned v = bytes[i] << 16 | (rest == 2 ? bytes[i + 1] << 8 : 0);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    if (rest == 2) out += kAlphabet[v >> 6 & 63];
  }
  return out;
}

// One buffer is reused for every key and cleansed at the end. If the random source fails, the
// buffer and every value made so far are wiped before the error is returned.
Result<SecretValues> generateSecretValues(const std::vector<std::string>& keys,
                                          const RandomSource& random) {
  SecretValues values;
  std::array<unsigned char, kRandomBytes> bytes{};
  for (const auto& key : keys) {
    if (auto st = random(bytes); !st) {
      OPENSSL_cleanse(bytes.data(), bytes.size());
      wipe(values);
      return failWrap(fmt::format("generating random value for {}", base::quote(key)), st.error());
    }
    std::string value = base64URLEncode(bytes);
    // For a repeated key the earlier value is wiped before it is replaced, so the last value wins.
    wipe(values[key]);
    values[key] = std::move(value);
  }
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return values;
}

// Values go under stringData, which takes plain strings rather than base64.
std::string buildSecretManifest(std::string_view namespaceName, std::string_view name,
                                const SecretValues& values) {
  std::string manifest = fmt::format(
      "apiVersion: v1\nkind: Secret\nmetadata:\n  name: {}\n  namespace: {}\ntype: Opaque\n"
      "stringData:\n",
      name, namespaceName);
  for (const auto& [key, value] : values) {
    // A JSON string literal is also a YAML double-quoted scalar, whatever the value holds.
    std::string literal = base::toJSON(base::Json(value));
    manifest += "  " + key + ": " + literal + "\n";
    wipe(literal);
  }
  return manifest;
}

// Environment names are the keys upper-cased, with '-' and '.' turned into '_': "db-pass.word"
// becomes DB_PASS_WORD. The text ends in "]," with no newline, and the caller adds one.
std::string jsonnetEnvSnippet(std::string_view secretName, const std::vector<std::string>& keys) {
  std::string out = "// In your container spec:\nenv+: [\n";
  for (const auto& key : keys) {
    std::string env = key;
    for (char& c : env) {
      if (c == '-' || c == '.') c = '_';
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    out += fmt::format("  {{ name: {}, valueFrom: {{ secretKeyRef: {{ name: {}, key: {} }} }} }},\n",
                       base::quote(env), base::quote(secretName), base::quote(key));
  }
  return out + "],";
}

// Order: check the target, generate the values, build the manifest, wipe the values, then apply.
// The snippet is printed only after kubectl succeeds.
Status runSecretGenerate(const cli::Args& args, const std::vector<std::string>& keys,
                         const KubectlRunner& kubectl, std::ostream& out) {
  auto target = checkedTarget(args, keys);
  if (!target) return std::unexpected(target.error());
  auto values = generateSecretValues(keys);
  if (!values) return std::unexpected(values.error());
  std::string manifest = buildSecretManifest(target->namespaceName, target->name, *values);
  wipe(*values);
  if (auto st = apply(kubectl, std::move(manifest)); !st) return st;
  out << fmt::format("\nSecret {}/{} applied. Jsonnet snippet:\n\n{}\n", target->namespaceName,
                     target->name, jsonnetEnvSnippet(target->name, keys));
  return {};
}

// Prompts go to a separate stream, so `out` carries only the final message.
Status runSecretGrant(const cli::Args& args, const std::vector<std::string>& keys,
                      std::istream& in, std::ostream& out, std::ostream& prompts,
                      const KubectlRunner& kubectl) {
  auto target = checkedTarget(args, keys);
  if (!target) return std::unexpected(target.error());

  SecretValues values;
  bool ended = false;  // after the end of input every further key gets ""
  for (const auto& key : keys) {
    prompts << "Value for " << base::quote(key) << ": ";
    prompts.flush();
    std::string value;
    if (!ended) {
      std::getline(in, value);
      // Only bad() aborts. Running out of input sets eof and fail but still yields the partial
      // line or "".
      if (in.bad()) {
        wipe(value);
        wipe(values);
        return failf("reading value for {}: read error", base::quote(key));
      }
      // A last line without a newline still counts; what follows it is empty.
      ended = in.eof();
    }
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    // A repeated key keeps the last value read, after wiping the earlier one.
    wipe(values[key]);
    values[key] = std::move(value);
  }

  std::string manifest = buildSecretManifest(target->namespaceName, target->name, values);
  wipe(values);
  if (auto st = apply(kubectl, std::move(manifest)); !st) return st;
  // The keys are listed as given, repeats included.
  out << fmt::format("Secret {}/{} applied with key(s): {}\n", target->namespaceName,
                     target->name, join(keys, ", "));
  return {};
}

// The runner is moved into the closure; keys come from the command's "key" flag.
cli::RunFunc secretGenerateCommand(KubectlRunner kubectl) {
  return [kubectl = std::move(kubectl)](cli::Command& cmd, const cli::Args& args) -> Status {
    return runSecretGenerate(args, cmd.strings("key"), kubectl, cmd.out());
  };
}

// Prompts are written to the command's error stream.
cli::RunFunc secretGrantCommand(KubectlRunner kubectl) {
  return [kubectl = std::move(kubectl)](cli::Command& cmd, const cli::Args& args) -> Status {
    return runSecretGrant(args, cmd.strings("key"), cmd.in(), cmd.out(), cmd.err(), kubectl);
  };
}

}  // namespace tolvo::tools
