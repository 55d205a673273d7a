/*
 * Tests the secret commands by running the real command tree with kubectl replaced by a recorder,
 * then reading back the manifest that was handed to kubectl's standard input. The fixture's run
 * builds a fresh root on each call but shares one RecordingKubectl, so recorded calls pile up
 * across runs until a test clears them. stringData checks the fixed header and turns each "  key:
 * \"...\"" line into a map entry, failing on a repeated key. The lower-level tests call
 * buildSecretManifest, base64URLEncode and generateSecretValues directly. StubKubectl puts a shell
 * script named kubectl first on PATH to test defaultKubectlRunner itself.
 */
#include "tools/secret.h"

#include <sys/stat.h>

#include <set>
#include <sstream>
#include <streambuf>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "fakes/scoped_env.h"
#include "fakes/tempdir.h"
#include "tools/commands.h"

namespace tolvo::tools {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The manifest prefix for experimental-myapp/db-creds; the key lines that follow "stringData:"
// come in sorted key order.
const std::string kHeader =
    "apiVersion: v1\nkind: Secret\nmetadata:\n  name: db-creds\n  namespace: experimental-myapp\n"
    "type: Opaque\nstringData:\n";

// Stands in for kubectl: remembers each call and answers with `result`.
struct RecordingKubectl {
  struct Call {
    // The bytes given on kubectl's standard input, or nullopt when the caller gave none.
    std::optional<std::string> input;
    std::vector<std::string> args;
  };
  std::vector<Call> calls;
  Status result;

  KubectlRunner runner() {
    // The lambda captures this, so the fixture must outlive every runner it hands out. result is
    // read at call time, so setting it after runner() has been called still takes effect.
    return [this](const std::optional<std::string>& input, const std::vector<std::string>& args) {
      calls.push_back({input, args});
      return result;
    };
  }
  // at() and value() throw if kubectl was never called or got no input, so a test fails instead of
  // reading an empty manifest.
  const std::string& manifest() const { return calls.at(0).input.value(); }
};

struct SecretRun {
  Status status;
  std::string out, err;
};

// The real command tree with kubectl replaced.
class SecretTest : public ::testing::Test {
 protected:
  // Registers the real commands through addCommands and then swaps in run operations that use the
  // recorder, so argument counts and required flags are checked by the production parser. input
  // feeds grant's value lines; grant's prompts land in err.
  SecretRun run(const std::vector<std::string>& args, const std::string& input = "") {
    cli::Command root("tolvo", "test tree");
    addCommands(root);
    auto* secret = root.child("secret");
    secret->child("generate")->run(secretGenerateCommand(kubectl.runner()));
    secret->child("grant")->run(secretGrantCommand(kubectl.runner()));
    std::ostringstream out, err;
    std::istringstream in(input);
    auto status = cli::execute(root, args, out, err, in);
    return {status, out.str(), err.str()};
  }

  RecordingKubectl kubectl;
};

// The key lines of a manifest after the fixed header, as key -> value text.
std::map<std::string, std::string> stringData(const std::string& manifest,
                                              const std::string& header) {
  // Uses EXPECT rather than ASSERT so the remaining lines are still parsed and reported after a
  // header mismatch.
  EXPECT_THAT(manifest, StartsWith(header));
  std::map<std::string, std::string> data;
  std::istringstream lines(manifest.substr(header.size()));
  std::string line;
  while (std::getline(lines, line)) {
    std::string key, value;
    // Group 2 keeps the surrounding quotes, so values compare as JSON literals. A key that
    // contains ":" would not match.
    EXPECT_TRUE(RE2::FullMatch(line, R"(  ([^:]+): (".*"))", &key, &value)) << line;
    EXPECT_FALSE(data.contains(key)) << "duplicate line for " << key;
    data[key] = value;
  }
  // getline alone would accept a manifest that lacks its final newline.
  EXPECT_TRUE(manifest.ends_with("\n"));
  return data;
}

TEST_F(SecretTest, GenerateAppliesRandomValuesAndPrintsTheSnippet) {
  auto r = run({"secret", "generate", "experimental-myapp/db-creds", "--key", "password", "--key",
                "api-key"});
  ASSERT_TRUE(r.status) << r.err;
  ASSERT_EQ(kubectl.calls.size(), 1u);
  EXPECT_THAT(kubectl.calls[0].args, ElementsAre("apply", "-f", "-"));
  auto data = stringData(kubectl.manifest(), kHeader);
  ASSERT_EQ(data.size(), 2u);
  for (const auto& [key, literal] : data) {
    // 32 bytes are 256 bits; at 6 bits per character that is 42.67, rounded up to 43 characters
    // with no padding.
    EXPECT_TRUE(RE2::FullMatch(literal, R"("[A-Za-z0-9_-]{43}")")) << key << ": " << literal;
    // No value ever reaches our own output.
    const std::string value = literal.substr(1, literal.size() - 2);
    // The value with its quotes stripped must not appear in anything the command printed.
    EXPECT_THAT(r.out + r.err, Not(HasSubstr(value)));
  }
  EXPECT_NE(data["password"], data["api-key"]);
  // The snippet follows the command-line order (password, then api-key), not the manifest's sorted
  // order; "api-key" becomes API_KEY.
  EXPECT_EQ(r.out,
            "\nSecret experimental-myapp/db-creds applied. Jsonnet snippet:\n\n"
            "// In your container spec:\n"
            "env+: [\n"
            "  { name: \"PASSWORD\", valueFrom: { secretKeyRef: { name: \"db-creds\", key: \"password\" } } },\n"
            "  { name: \"API_KEY\", valueFrom: { secretKeyRef: { name: \"db-creds\", key: \"api-key\" } } },\n"
            "],\n");
  EXPECT_EQ(r.err, "");

  // A second run gives new values for the same keys through the same create-or-update.
  auto first = data;
  // Cleared so that manifest() reads the second run's call.
  kubectl.calls.clear();
  ASSERT_TRUE(run({"secret", "generate", "experimental-myapp/db-creds", "--key", "password",
                   "--key", "api-key"}).status);
  auto second = stringData(kubectl.manifest(), kHeader);
  EXPECT_NE(second["password"], first["password"]);
  EXPECT_NE(second["api-key"], first["api-key"]);
}

TEST_F(SecretTest, GenerateWithADuplicateKey) {
  // The manifest gets one line because SecretValues is a map. The snippet repeats the entry
  // because it is built from the key list as given, and "." turns into "_".
  auto r = run({"secret", "generate", "experimental-a/s", "--key", "tls.crt", "--key", "tls.crt"});
  ASSERT_TRUE(r.status) << r.err;
  auto data = stringData(kubectl.manifest(),
                         "apiVersion: v1\nkind: Secret\nmetadata:\n  name: s\n  namespace: "
                         "experimental-a\ntype: Opaque\nstringData:\n");
  EXPECT_EQ(data.size(), 1u);
  const std::string line =
      "  { name: \"TLS_CRT\", valueFrom: { secretKeyRef: { name: \"s\", key: \"tls.crt\" } } },\n";
  EXPECT_THAT(r.out, HasSubstr("env+: [\n" + line + line + "],\n"));
}

// Each refused target goes through both commands with a typed value ready on input. The error must
// come before any prompt, so "Value for" must not appear in err, and nothing may reach out.
TEST_F(SecretTest, RefusedTargetsAskNothingAndCallNothing) {
  const std::string restricted =
      "does not begin with \"experimental-\"; this command is restricted to experimental "
      "namespaces (see CLAUDE.md)";
  struct Case {
    // Appended after the fixed "--key k", so a bad key is the second key.
    std::vector<std::string> extra;  // after the namespaced name
    std::string target;
    std::string error;
  };
  // "experimental-" alone lacks the extra character, and "experimentalfoo" lacks the hyphen. The
  // split at the first "/" leaves an empty part in "/name" and "ns/". Control characters show up
  // escaped in the message: \n, \r, U+2028 and U+0085.
  const std::vector<Case> cases = {
      {{}, "dev/creds", "namespace \"dev\" " + restricted},
      {{}, "experimental-/x", "namespace \"experimental-\" " + restricted},
      {{}, "experimentalfoo/x", "namespace \"experimentalfoo\" " + restricted},
      {{}, "noslash", "expected namespace/name, got \"noslash\""},
      {{}, "/name", "expected namespace/name, got \"/name\""},
      {{}, "ns/", "expected namespace/name, got \"ns/\""},
      // Anything that would let text leave its line in the manifest.
      {{}, "experimental-a/x\n  namespace: prod",
       "name \"x\\n  namespace: prod\" must not contain line breaks or other control characters"},
      {{}, "experimental-a\r/x",
       "namespace \"experimental-a\\r\" must not contain line breaks or other control characters"},
      {{}, "experimental-a/x\u2028y",
       "name \"x\\u2028y\" must not contain line breaks or other control characters"},
      {{"--key", "b\nmetadata:"},
       "experimental-a/x",
       "key \"b\\nmetadata:\" must not contain line breaks or other control characters"},
      {{"--key", "b\u0085c"}, "experimental-a/x",
       "key \"b\\u0085c\" must not contain line breaks or other control characters"},
  };
  for (const char* command : {"generate", "grant"}) {
    for (const auto& c : cases) {
      std::vector<std::string> args = {"secret", command, c.target, "--key", "k"};
      args.insert(args.end(), c.extra.begin(), c.extra.end());
      auto r = run(args, "typed value\n");
      ASSERT_FALSE(r.status) << command << " " << c.target;
      EXPECT_EQ(r.status.error().message(), c.error);
      EXPECT_THAT(r.err, Not(HasSubstr("Value for")));
      EXPECT_EQ(r.out, "");
    }
  }
  // No kubectl call across all 22 refused runs.
  EXPECT_TRUE(kubectl.calls.empty());

  // The parser's own rules come first of all.
  auto r = run({"secret", "generate", "experimental-a/x"});
  // A missing --key is caught by the parser before the run operation starts.
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(), "required flag(s) \"key\" not set");
  r = run({"secret", "grant", "--key", "k"});
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(), "accepts 1 arg(s), received 0");
  EXPECT_TRUE(kubectl.calls.empty());
}

TEST_F(SecretTest, NameMayHoldFurtherSlashes) {
  // Only the first "/" splits, so "b/c" reaches the manifest as the name.
  auto r = run({"secret", "generate", "experimental-a/b/c", "--key", "k"});
  ASSERT_TRUE(r.status) << r.err;
  EXPECT_THAT(kubectl.manifest(), StartsWith("apiVersion: v1\nkind: Secret\nmetadata:\n  name: b/c\n"
                                             "  namespace: experimental-a\n"));
  EXPECT_THAT(r.out, StartsWith("\nSecret experimental-a/b/c applied."));
}

TEST_F(SecretTest, GrantReadsOneLinePerKey) {
  const std::string header =
      "apiVersion: v1\nkind: Secret\nmetadata:\n  name: s\n  namespace: experimental-a\n"
      "type: Opaque\nstringData:\n";
  struct Case {
    std::vector<std::string> keys;
    std::string input;
    std::string manifestLines;  // in key order
    std::string prompts;
  };
  // In the first case, both trailing carriage returns of "se cret\r\r\n" are dropped and the inner
  // space is kept. Tab and quote are escaped, while "ü" stays as raw UTF-8. The expected lines are
  // in key order, so pass comes before user.
  const std::vector<Case> cases = {
      {{"user", "pass"}, "alice\r\nse cret\r\r\n", "  pass: \"se cret\"\n  user: \"alice\"\n",
       "Value for \"user\": Value for \"pass\": "},
      // End of input is not an error: the last partial line, then empty values.
      {{"x", "y", "z"}, "only", "  x: \"only\"\n  y: \"\"\n  z: \"\"\n",
       "Value for \"x\": Value for \"y\": Value for \"z\": "},
      {{"x"}, "", "  x: \"\"\n", "Value for \"x\": "},
      // A key given twice is asked twice; the later answer wins.
      {{"a", "a", "b"}, "1\n2\n3\n", "  a: \"2\"\n  b: \"3\"\n",
       "Value for \"a\": Value for \"a\": Value for \"b\": "},
      // Quotes, backslashes and the like stay inside the JSON literal.
      {{"k"}, "pa\"ss\\wo\trd <&> ü\n", "  k: \"pa\\\"ss\\\\wo\\trd <&> ü\"\n", "Value for \"k\": "},
      // Lines of any length.
      {{"long"}, std::string(200'000, 'v') + "\n", "  long: \"" + std::string(200'000, 'v') + "\"\n",
       "Value for \"long\": "},
  };
  for (const auto& c : cases) {
    kubectl.calls.clear();
    std::vector<std::string> args = {"secret", "grant", "experimental-a/s"};
    for (const auto& k : c.keys) args.insert(args.end(), {"--key", k});
    auto r = run(args, c.input);
    ASSERT_TRUE(r.status) << r.err;
    ASSERT_EQ(kubectl.calls.size(), 1u);
    EXPECT_THAT(kubectl.calls[0].args, ElementsAre("apply", "-f", "-"));
    EXPECT_EQ(kubectl.manifest(), header + c.manifestLines) << c.input;
    EXPECT_EQ(r.err, c.prompts);
    std::string keys;
    // The confirmation lists the keys as given, joined with ", ", repeats included ("a, a, b").
    for (const auto& k : c.keys) keys += (keys.empty() ? "" : ", ") + k;
    EXPECT_EQ(r.out, "Secret experimental-a/s applied with key(s): " + keys + "\n");
  }
}

// A stream whose reads fail outright (not an end of input).
struct BrokenBuf : std::streambuf {
  // std::istream catches this exception and sets badbit, because no stream exceptions are enabled.
  // Grant must tell that state apart from end of input.
  int_type underflow() override { throw std::runtime_error("device gone"); }
};

TEST_F(SecretTest, GrantStopsOnAReadError) {
  BrokenBuf buf;
  std::istream in(&buf);
  std::ostringstream out, prompts;
  // Called directly, since a failing stream cannot be built from the string that run takes. The
  // error comes on the first key, before kubectl is ever called.
  auto st = runSecretGrant({"experimental-a/s"}, {"first", "second"}, in, out, prompts,
                           kubectl.runner());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "reading value for \"first\": read error");
  EXPECT_TRUE(kubectl.calls.empty());
}

TEST_F(SecretTest, KubectlFailureIsReportedAndNothingIsConfirmed) {
  // The runner's error comes back with the prefix "kubectl apply: ", and no confirmation is
  // printed.
  kubectl.result = fail("exit status 1");
  auto r = run({"secret", "generate", "experimental-a/s", "--key", "k"});
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(), "kubectl apply: exit status 1");
  EXPECT_EQ(r.out, "");
  r = run({"secret", "grant", "experimental-a/s", "--key", "k"}, "v\n");
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(), "kubectl apply: exit status 1");
  EXPECT_EQ(r.out, "");
}

TEST(SecretValues, ManifestIsByteForByte) {
  EXPECT_EQ(buildSecretManifest("experimental-a", "b", {{"plain", "v"}, {"tricky", "q\"b\\n\nl\x01"}}),
            "apiVersion: v1\nkind: Secret\nmetadata:\n  name: b\n  namespace: experimental-a\n"
            "type: Opaque\nstringData:\n"
            "  plain: \"v\"\n"
            "  tricky: \"q\\\"b\\\\n\\nl\\u0001\"\n");
}

TEST(SecretValues, Base64URLWithoutPadding) {
  auto enc = [](std::string_view s) {
    return base64URLEncode(
        std::span(reinterpret_cast<const unsigned char*>(s.data()), s.size()));
  };
  // RFC 4648's vectors, then the two characters where base64url differs from base64.
  EXPECT_EQ(enc(""), "");
  // 1, 2 and 3 input bytes give 2, 3 and 4 characters, with no "=" padding.
  EXPECT_EQ(enc("f"), "Zg");
  EXPECT_EQ(enc("fo"), "Zm8");
  EXPECT_EQ(enc("foo"), "Zm9v");
  EXPECT_EQ(enc("foob"), "Zm9vYg");
  EXPECT_EQ(enc("fooba"), "Zm9vYmE");
  EXPECT_EQ(enc("foobar"), "Zm9vYmFy");
  // fb ff bf split into the 6-bit groups 62, 63, 62, 63, which are exactly the two characters
  // where the alphabets differ.
  EXPECT_EQ(enc("\xfb\xff\xbf"), "-_-_");
}

TEST(SecretValues, GeneratedValuesUseTheWholeURLSafeAlphabet) {
  std::vector<std::string> keys;
  for (int i = 0; i < 300; ++i) keys.push_back("k" + std::to_string(i));
  // Uses the default secureRandomBytes.
  auto values = generateSecretValues(keys);
  ASSERT_TRUE(values);
  ASSERT_EQ(values->size(), keys.size());
  std::set<char> seen;
  std::set<std::string> distinct;
  for (const auto& [key, value] : *values) {
    ASSERT_EQ(value.size(), 43u) << key;
    ASSERT_TRUE(RE2::FullMatch(value, "[A-Za-z0-9_-]+")) << value;
    seen.insert(value.begin(), value.end());
    distinct.insert(value);
  }
  // 300 keys give 300 distinct values.
  EXPECT_EQ(distinct.size(), keys.size());
  // 12,900 random characters: every one of the 64 shows up (a missing one would mean a
  // skewed encoder; the chance that chance alone hides one is below 1e-80).
  EXPECT_EQ(seen.size(), 64u);
}

TEST(SecretValues, RandomSourceFailureNamesTheKey) {
  int calls = 0;
  auto flaky = [&](std::span<unsigned char> out) -> Status {
    // Fails on the second of three keys; the error must name that key, and no values are returned.
    if (++calls == 2) return fail("entropy exhausted");
    std::fill(out.begin(), out.end(), 0);
    return {};
  };
  auto values = generateSecretValues({"first", "second", "third"}, flaky);
  ASSERT_FALSE(values);
  EXPECT_EQ(values.error().message(), "generating random value for \"second\": entropy exhausted");
}

// defaultKubectlRunner against a stub kubectl first on PATH.
class StubKubectl : public ::testing::Test {
 protected:
  StubKubectl() {
    // The stub writes each argument on its own line to args, copies its standard input to stdin,
    // and exits with STUB_EXIT or 0.
    auto stub = dir.write("bin/kubectl",
                          "#!/bin/sh\n"
                          "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/../args\"\n"
                          "cat > \"$(dirname \"$0\")/../stdin\"\n"
                          "exit \"${STUB_EXIT:-0}\"\n");
    ::chmod(stub.c_str(), 0755);
    // /usr/bin and /bin stay on PATH so that the stub's dirname and cat are found.
    env.set("PATH", (dir.path() / "bin").string() + ":/usr/bin:/bin");
  }
  testing::TempDir dir;
  testing::ScopedEnv env;
};

TEST_F(StubKubectl, PassesArgumentsAndInput) {
  // The input has no trailing newline, so the copy must match byte for byte.
  ASSERT_TRUE(defaultKubectlRunner("manifest\nbytes", {"apply", "-f", "-"}));
  EXPECT_EQ(dir.read("args"), "apply\n-f\n-\n");
  EXPECT_EQ(dir.read("stdin"), "manifest\nbytes");
  // Without data kubectl reads an empty input, not ours.
  ASSERT_TRUE(defaultKubectlRunner(std::nullopt, {"get", "pods"}));
  EXPECT_EQ(dir.read("stdin"), "");
}

TEST_F(StubKubectl, ReportsExitStatusAndMissingProgram) {
  env.set("STUB_EXIT", "3");
  auto st = defaultKubectlRunner(std::nullopt, {"version"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "exit status 3");

  // The stub lives in bin/, not in the directory itself, so the lookup fails.
  env.set("PATH", dir.str());
  st = defaultKubectlRunner(std::nullopt, {"version"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "exec: \"kubectl\": executable file not found in $PATH");
}

}  // namespace
}  // namespace tolvo::tools
