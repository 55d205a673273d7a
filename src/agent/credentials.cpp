/*
 * Stores per-slot Forgejo and Matrix credentials in one JSON file and resolves tokens from a fixed
 * order of sources. Reading runs parseCredentials and then decodeSlotCredentials for each slot,
 * keeping unknown keys in extra. saveSlotCredentials holds an in-process mutex and a flock on a
 * sibling .lock file, reloads the file, merges its non-empty arguments, encodes every slot and
 * replaces the file atomically. The resolvers try environment variables first, then the current
 * slot's entry for the slot-aware ones, then tea's config or a bot token. A missing slot or an
 * unreadable file only moves a lookup on to its next source.
 */
#include "agent/credentials.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include <yaml-cpp/yaml.h>

#include "agent/slot.h"
#include "base/env.h"
#include "base/fs.h"
#include "base/text.h"
#include "base/url.h"

namespace tolvo::agent {
namespace {

// decodeSlotCredentials pairs these by index with its member pointers, so the order here must
// match that list.
constexpr const char* kKnownKeys[] = {"forgejo_token", "forgejo_username", "matrix_token",
                                      "matrix_mxid"};

// An advisory lock on a file beside the credentials, held for one read-modify-write.
class FileLock {
 public:
  explicit FileLock(const std::string& path)
      : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    // LOCK_EX blocks until every other holder has closed its descriptor.
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_;
};

// A function-local static is built on first use, so it exists before any save whatever the static
// initialisation order.
std::mutex& saveMutex() {
  static std::mutex mu;
  return mu;
}

// The named field of the current slot's stored entry, or "" when there is no slot, no readable
// file or no such value: the lookups then move on to their next source.
std::string currentSlotField(std::string slotCredentials::*field) {
  // field is a member pointer such as &slotCredentials::MatrixToken, so one helper serves both
  // token lookups.
  auto slot = currentSlotInfo();
  if (!slot || slot->name.empty()) return "";
  auto all = loadAllCredentials();
  // A damaged file counts as "no value" here, not as an error, so lookups fall through to the bot
  // token or tea.
  if (!all) return "";
  auto it = all->find(slot->name);
  return it == all->end() ? "" : it->second.*field;
}

}  // namespace

bool isKnownCredentialKey(std::string_view key) {
  for (const char* k : kKnownKeys)
    if (key == k) return true;
  return false;
}

Result<slotCredentials> decodeSlotCredentials(const base::Json& entry) {
  slotCredentials creds;
  // A null entry decodes as all fields empty with no extras.
  if (entry.is_null()) return creds;
  if (!entry.is_object())
    return failf("json: cannot unmarshal {} into Go value of type slotCredentials", entry.type_name());
  std::string slotCredentials::*fields[] = {&slotCredentials::ForgejoToken,
                                            &slotCredentials::ForgejoUsername,
                                            &slotCredentials::MatrixToken,
                                            &slotCredentials::MatrixMXID};
  // A key of the wrong type, such as "forgejo_token": 5, fails the whole decode.
  for (size_t i = 0; i < std::size(kKnownKeys); ++i) {
    auto value = base::getString(entry, kKnownKeys[i]);
    if (!value) return std::unexpected(value.error());
    creds.*fields[i] = *value;
  }
  // Every other key is kept verbatim in extra, for example "note": {"owner": "ops"}, so a rewrite
  // can emit it again.
  for (const auto& [key, value] : entry.items())
    if (!isKnownCredentialKey(key)) creds.extra[key] = value;
  return creds;
}

base::OrderedJson encodeSlotCredentials(const slotCredentials& creds) {
  const std::pair<const char*, const std::string*> named[] = {
      {"forgejo_token", &creds.ForgejoToken},
      {"forgejo_username", &creds.ForgejoUsername},
      {"matrix_token", &creds.MatrixToken},
      {"matrix_mxid", &creds.MatrixMXID}};
  // Without extras the named keys keep the fixed order forgejo_token, forgejo_username,
  // matrix_token, matrix_mxid. Empty ones are left out, so an entry with nothing set encodes as
  // {}.
  if (creds.extra.empty()) {
    base::OrderedJson out = base::OrderedJson::object();
    for (auto [key, value] : named)
      if (!value->empty()) out[key] = *value;
    return out;
  }
  // With extra keys the entry is written as one map, so all keys come out sorted.
  std::map<std::string, base::OrderedJson> merged;
  for (auto [key, value] : named)
    if (!value->empty()) merged[key] = *value;
  for (const auto& [key, value] : creds.extra) merged[key] = base::OrderedJson(value);
  base::OrderedJson out = base::OrderedJson::object();
  for (auto& [key, value] : merged) out[key] = std::move(value);
  return out;
}

std::string credentialsPath() {
  // An empty TOLVO_CREDENTIALS_PATH counts as unset.
  if (auto env = base::getEnv("TOLVO_CREDENTIALS_PATH"); !env.empty()) return env;
  auto home = base::homeDir();
  std::filesystem::path rel = std::filesystem::path(".config") / "tolvo" / "credentials.json";
  // With no home directory the path stays relative, so it resolves against the current directory.
  return home ? (std::filesystem::path(*home) / rel).string() : rel.string();
}

Result<credentialsFile> parseCredentials(std::string_view text) {
  // Only the first JSON value is read; any text after it is ignored.
  auto parsed = base::parseFirstJSON(text);
  if (!parsed) return std::unexpected(parsed.error());
  credentialsFile all;
  if (parsed->is_null()) return all;
  if (!parsed->is_object())
    return failf("json: cannot unmarshal {} into Go value of type map[string]slotCredentials",
                 parsed->type_name());
  for (const auto& [slot, entry] : parsed->items()) {
    auto creds = decodeSlotCredentials(entry);
    if (!creds) return std::unexpected(creds.error());
    all[slot] = std::move(*creds);
  }
  return all;
}

Result<credentialsFile> loadAllCredentials() {
  const std::string path = credentialsPath();
  auto text = base::readFile(path);
  if (!text) {
    // A missing file is an empty set of slots, so the first save creates it.
    if (text.error().notFound()) return credentialsFile{};
    return std::unexpected(text.error());
  }
  auto all = parseCredentials(*text);
  // The path is prefixed to the error, giving "parsing <path>: <cause>".
  if (!all) return failWrap("parsing " + path, all.error());
  return all;
}

Status saveSlotCredentials(const std::string& slot, const std::string& forgejoToken,
                           const std::string& forgejoUsername, const std::string& matrixToken,
                           const std::string& matrixMXID) {
  // The mutex serialises threads of this process; the file lock taken below serialises with other
  // processes.
  std::lock_guard lock(saveMutex());
  const std::string path = credentialsPath();
  const auto dir = std::filesystem::path(path).parent_path();
  if (!dir.empty())
    if (auto st = base::makeDirs(dir.string(), 0700); !st) return st;
  // Other tolvo processes saving at the same time wait for us rather than losing our update.
  FileLock fileLock(path + ".lock");

  // Reloaded only once the lock is held, so an update saved by another process in between is
  // merged rather than overwritten. A damaged file fails here and is left as it is.
  auto all = loadAllCredentials();
  if (!all) return std::unexpected(all.error());

  // operator[] creates an empty entry for a new slot, which is why saving with all arguments empty
  // still writes "slot": {}.
  slotCredentials& entry = (*all)[slot];
  if (!forgejoToken.empty()) entry.ForgejoToken = forgejoToken;
  if (!forgejoUsername.empty()) entry.ForgejoUsername = forgejoUsername;
  if (!matrixToken.empty()) entry.MatrixToken = matrixToken;
  if (!matrixMXID.empty()) entry.MatrixMXID = matrixMXID;

  base::OrderedJson out = base::OrderedJson::object();
  // Slots come out in credentialsFile's sorted key order.
  for (const auto& [name, creds] : *all) out[name] = encodeSlotCredentials(creds);
  // Replaced atomically, so a crash or a reader never sees half a file; an existing file keeps
  // its mode, a new one is private to the user.
  mode_t mode = 0600;
  // Masking with 07777 keeps the permission and special bits and drops the file-type bits, so a
  // file at 0640 stays 0640.
  if (struct stat st; ::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  // Written with two-space indentation and a trailing newline.
  return base::writeFileAtomic(path, base::toJSON(out, {.indent = 2}) + "\n", mode);
}

std::string tokenFromTeaConfig(const std::string& host) {
  auto home = base::homeDir();
  if (!home) return "";
  auto text = base::readFile((std::filesystem::path(*home) / ".config" / "tea" / "config.yml").string());
  if (!text) return "";
  return tokenFromTeaYAML(*text, host);
}

std::string tokenFromTeaYAML(std::string_view yaml, const std::string& host) {
  try {
    YAML::Node config = YAML::Load(std::string(yaml));
    YAML::Node logins = config["logins"];
    // A file without a logins list yields no token.
    if (!logins || !logins.IsSequence()) return "";
    for (const auto& login : logins) {
      if (!login.IsMap()) continue;
      // Only the parsed host name is compared, exactly and case-sensitively, so a port such as
      // :3000 is ignored. The tests show that a url with no scheme does not match.
      auto url = base::parseURL(login["url"] ? login["url"].as<std::string>() : "");
      if (!url || url->hostname() != host) continue;
      // The first matching login decides, even when its token is empty or missing; later logins
      // for the same host are not consulted.
      return login["token"] ? login["token"].as<std::string>() : "";
    }
  } catch (const YAML::Exception&) {
    // A configuration we cannot read yields no token, like a missing one.
  }
  return "";
}

Result<std::string> resolveToken(const std::string& host) {
  // An exported FORGEJO_TOKEN always wins. The operator lookup never looks at slot entries.
  if (auto env = base::getEnv("FORGEJO_TOKEN"); !env.empty()) return env;
  if (auto tea = tokenFromTeaConfig(host); !tea.empty()) return tea;
  return fail("no token found; set FORGEJO_TOKEN or configure tea");
}

Result<std::string> resolveForgejoToken(const std::string& host) {
  if (auto env = base::getEnv("FORGEJO_TOKEN"); !env.empty()) return env;
  // Inside a slot, its stored token comes before tea's, so each slot acts under its own account.
  if (auto own = currentSlotField(&slotCredentials::ForgejoToken); !own.empty()) return own;
  if (auto tea = tokenFromTeaConfig(host); !tea.empty()) return tea;
  return fail(
      "no Forgejo token found; set FORGEJO_TOKEN, run 'tolvo forgejo provision --save', or "
      "configure tea");
}

Result<std::string> resolveMatrixToken() {
  if (auto env = base::getEnv("MATRIX_TOKEN"); !env.empty()) return env;
  if (auto own = currentSlotField(&slotCredentials::MatrixToken); !own.empty()) return own;
  // The shared bot token is the last resort, used only after the slot's own token.
  if (auto bot = base::getEnv("MATRIX_BOT_TOKEN"); !bot.empty()) return bot;
  return fail(
      "no Matrix token found; set MATRIX_TOKEN, run 'tolvo matrix provision --save', or set "
      "MATRIX_BOT_TOKEN");
}

std::string firstEnv(const std::vector<std::string>& names) {
  for (const auto& name : names) {
    const std::string value = base::getEnv(name.c_str());
    // A value that is only whitespace counts as unset, and the value returned is trimmed.
    if (auto trimmed = base::trimSpace(value); !trimmed.empty()) return std::string(trimmed);
  }
  return "";
}

}  // namespace tolvo::agent
